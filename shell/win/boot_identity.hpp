#pragma once
// Telling this boot of Windows from every other. Windows keeps a count of its boots (BootId of
// the prefetcher's parameters, Windows 8 and later), which no change of the clock moves; where it
// cannot be read (older systems, some compatibility layers), the boot is told by its time: the
// clock minus the time since the boot, which a correction of the clock does move.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zivuzi::shell::win {

struct BootReading {
  // The time of the boot, in whole seconds since 1601, as the clock tells it now.
  std::uint64_t boot_time_seconds = 0;
  // The system's count of its boots, when it can be read.
  std::optional<std::uint32_t> boot_count;
};

// This boot as the system tells it now.
BootReading read_boot();

// The text that names the boot in a record: the time, then "/" and the count when known
// ("13412345678/57"). An earlier version wrote the time alone.
std::string boot_stamp_of(const BootReading& boot);

// Whether the record's stamp `recorded` names the boot `now`: by the count when both have one,
// else by the time, give or take a minute (no system boots twice within a minute; a clock
// correction of more than that makes this boot look like another, and the process in the record
// has the last word then).
bool names_boot(std::string_view recorded, const BootReading& now);

}  // namespace zivuzi::shell::win
