#pragma once
// Whether an administrator manages the updates of this installation.

namespace zivuzi::shell {

// True when the machine's policy turns the program's own updates off. Windows: the DWORD value
// "Updates" under HKLM\SOFTWARE\Policies\Kestrova\Zivuzi reads 0 (the MSI writes it for
// UPDATES=0; group policy may write it as well). Linux: never.
bool updates_managed_by_administrator();

}  // namespace zivuzi::shell
