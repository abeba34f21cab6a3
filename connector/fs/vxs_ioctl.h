// The store file's private ioctl requests and open flag, shared by the store
// client and the data objects that drive it.
#pragma once

namespace FileSystem {

// Open flag: every write is one part of a multipart upload.
constexpr int kMultipartFlag = 0x40000000;
// ioctl: switch a new, unwritten file to multipart mode.
constexpr int kIoctlMultiPart = 101;
// ioctl (int64_t): the object's size, known from a listing or a stat.
constexpr int kIoctlSetSize = 102;
// ioctl: give up the write: an upload in progress is aborted and the file is
// freed without completing, so nothing is published. 0, or -1 with errno
// when the abort request failed (nothing is published either way).
constexpr int kIoctlAbandon = 103;
// ioctl (IExecForwardFS*): once the file's reads follow one another, the
// ranged GETs of the next read are sent while the caller is away, by threads
// on that file system's executor (a host thread's own vCPU does not run
// between its calls). The answers wait in the connections' receive buffers
// (no copy, no memory of ours) until a read asks for exactly that range; any
// other read drops them first. Null stops it.
constexpr int kIoctlReadAhead = 104;

}  // namespace FileSystem
