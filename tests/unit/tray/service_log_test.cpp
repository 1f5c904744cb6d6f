/*
 * Checks both outcomes of show_service_log with callbacks that write into one list: a log that can
 * be opened goes to the opener, and any other brings up a notice with its path and who may read
 * it.
 */
#include "tray/service_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace zivuzi::tray {
namespace {

using ::testing::ElementsAre;

TEST(ServiceLog, AReadableLogIsOpenedAndAnotherOneIsNamedWithWhoMayReadIt) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / "zivuzi-service-log-test";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "zivuzi.log") << "12:00:00 hublet: listening\n";
  for (const bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "readable" : "not there for this user");
    // missing.log is never created, so the second pass takes the branch for a log this user cannot
    // open.
    const std::filesystem::path log = dir / (readable ? "zivuzi.log" : "missing.log");
    std::vector<std::string> done;
    show_service_log(
        log, "root and members of the group kestrova-zivuzi",
        [&](const std::filesystem::path& file) { done.push_back("open " + file.string()); },
        [&](std::string title, std::string text) { done.push_back(title + ": " + text); });
    if (readable) {
      // ElementsAre matches the whole list, so this also proves that the notice callback stayed
      // silent.
      EXPECT_THAT(done, ElementsAre("open " + log.string()));
    } else {
      EXPECT_THAT(done,
                  ElementsAre("The service's log: The service keeps its log in " + log.string() +
                              "; root and members of the group kestrova-zivuzi may read "
                              "it."));
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zivuzi::tray
