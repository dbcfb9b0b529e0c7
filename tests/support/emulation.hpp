// What qemu-user (7.2) does not emulate, for the few tests that depend on it
// to skip under emulation (testsupport::UnderEmulation()), saying why; they
// run in every native build.
#pragma once

namespace testsupport {

inline constexpr const char* kEmulatedVfork =
    "qemu-user runs vfork as fork: the child's failed exec reaches the parent "
    "only as exit status 127, not as its cause";
inline constexpr const char* kEmulatedSoError =
    "qemu-user passes SO_ERROR on untranslated: a refused connection reads as "
    "the host's errno 111, which the target does not know";
// Bits of the host's signals 32 and 33 in a /proc status mask.
inline constexpr unsigned long long kEmulatorOwnedSignals = 0x180000000ULL;
inline constexpr const char* kEmulatedHostSignals =
    "qemu-user keeps the host's signals 32 and 33 (its C library's own) out of "
    "the target's reach: a disposition the emulator inherited for them (make "
    "starts its commands with both ignored) cannot be reset and reaches the child";

}  // namespace testsupport
