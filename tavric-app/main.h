// Process entry of tavric-app: settles the one-shot modes that end the
// process, then starts logging and the host (the desktop shell's host engine).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/env/env.h"

namespace tavric_app {

// Returns the process exit status.
int main(std::span<const std::string_view> args);

// The C library's allocator set up for a host that runs for weeks: a block of
// `kMappedBlockBytes` or more is always mapped on its own and goes back to
// the system when freed. Left alone, glibc raises that bound to the largest
// block freed so far, so after the first viewer the encoder's and frame
// buffers of every later chain start come from the per-thread heaps, which
// give memory back only from their top: each session then leaves a little
// more of them resident. Called first thing in the process.
inline constexpr std::size_t kMappedBlockBytes = std::size_t{256} << 10;
void keep_large_blocks_mapped();

// No transparent huge pages for this process. libx264 asks for them for each
// picture buffer of 2 MiB or more and rounds the buffer up to whole 2 MiB
// pages, all resident: a 1080p session held some 10 MB more that way, for no
// speed we could measure. Called first thing in the process; it holds for
// the threads and children started after it.
void keep_huge_pages_off();

// The first "--build-info" among the arguments after the program path.
bool wants_build_info(std::span<const std::string_view> args);

// TAVRIC_TWOCHAIN_PROBE: the self-test's run length in seconds when it holds
// text (a decimal number with an optional leading "+"; anything else is 10);
// nothing when unset or not text.
std::optional<std::uint64_t> twochain_probe_seconds(const ::platform::env::Value& value);

}  // namespace tavric_app
