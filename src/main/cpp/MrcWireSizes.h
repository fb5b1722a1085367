// Sizes both ends of the MrcService agree on: what a client reads (the
// library's own clients and the companion), and so the largest snapshot the
// library stores. Header-only and free of Thrift, so that the companion and
// the snapshot store take the same numbers.
#pragma once

#include <cstdint>

namespace mrcwire {

// Clients read snapshots: a 3840 x 2160 screen gives a 1920 x 1080 locator
// texture, whose RGBA PNG is at most about 8 MiB.
constexpr int kClientMaxMessageSize = 16 * 1024 * 1024;
// A client's read buffer: a snapshot comes in a few dozen reads, not
// thousands (Thrift's buffered transport reads 512 bytes at a time).
constexpr uint32_t kClientReadBuffer = 64 * 1024;
// GetPoseImage's reply around the PNG: the message header with the method's
// name, the result and PoseImage fields (57 bytes), with room to spare.
constexpr int kPoseImageReplyFraming = 1024;
// The largest snapshot stored: every client can still fetch it.
constexpr int kMaxSnapshotBytes = kClientMaxMessageSize - kPoseImageReplyFraming;

}  // namespace mrcwire
