#pragma once
// Files that must never be seen half-written, and paths confined to a root.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::base {

// Writes data to a temporary file in the same folder, flushes it to disk and
// renames it over path. The file gets the given mode.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);

// Where an atomic write stopped: the payload of its error (Error::Find).
enum class AtomicWriteStep { kCreate, kMode, kWrite, kClose, kPublish };
// The atomic write below an open folder (dir; AT_FDCWD for the working
// folder), path relative to it: a temporary file beside the target, written,
// flushed and closed, then renamed to the target, so the target is never
// seen incomplete (a full disk leaves no file, not an empty one). With
// replace false the rename never replaces a file: a taken name fails the
// publish step with EEXIST. The temporary file is gone on every way out.
// A failure's message is the system's text for its error number, its kind
// that of the number (KindOfWriteErrno), its payload the AtomicWriteStep.
Status WriteFileAtomicAt(int dir, const std::filesystem::path& path, std::string_view data, unsigned mode,
                         bool replace);
Result<std::string> ReadFile(const std::filesystem::path& path, size_t max_bytes = SIZE_MAX);

// Resolves rel (a request path such as "css/app.css") inside root. Refuses
// absolute paths, ".." segments, NUL bytes and anything whose real location
// (symlinks followed) lies outside root. The result need not exist.
Result<std::filesystem::path> ConfinePath(const std::filesystem::path& root, std::string_view rel);

// The system's text for an errno value ("No such file or directory").
std::string ErrnoText(int err);
// A failed file operation as it is reported: "open /a/b: No such file or directory".
std::string ErrnoText(std::string_view op, const std::filesystem::path& path, int err);

}  // namespace qv::base
