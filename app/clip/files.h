// Copied files and folders on their way to a device or into the Junk Yard:
// what a selection weighs, the inline entries made of it (a folder as a zip
// archive built in memory), and the plain copy of a path.
//
// Everything here is a plain function of the file system, callable from any
// thread; nothing keeps state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "core/clipboard/clipitem.h"

namespace tarnel::app {

// The most a copied selection may weigh and still travel inline; the same
// bound holds for a single folder's archive (47 MiB).
inline constexpr int64_t kClipInlineLimit = 49'283'072;

inline const base::Error errClipTooLarge = base::Error::sentinel("too large for the clipboard — use a shared folder");
inline const base::Error errClipNothing = base::Error::sentinel("nothing to send");

// The sizes of everything in the tree that is not a folder, added up. The
// walk stops as soon as the sum is above limit and returns that sum; any
// error on the way (an entry that can't be read or measured, a link to
// nothing) gives -1. A link to a folder counts nothing and is not followed.
int64_t dir_byte_size(const std::filesystem::path& folder, int64_t limit);

// What a selection weighs against the inline limit: files by their size,
// folders by dir_byte_size with the limit (a failed walk counts nothing);
// paths that can't be examined are skipped.
int64_t selection_byte_size(const std::vector<std::string>& paths);

// The entries of an inline files item, in order: a file as its base name and
// bytes, a folder as its base name + ".zip" with is_dir and its archive.
// Paths that can't be examined are skipped; a folder whose walk failed, or a
// running sum above the limit, fails the whole call with errClipTooLarge; a
// folder whose archive fails or outgrows the limit, and a file that can't be
// read, are left out (their sizes still count); no entries at all is
// errClipNothing.
base::Result<std::vector<ClipFile>> build_clip_files(const std::vector<std::string>& paths);

// A Deflate zip archive of the folder made in memory: one entry per file of
// the tree, named from the folder's parent with "/" (so each begins with the
// folder's own name), in lexical order per folder, UTF-8 names flagged, no
// folder entries (an empty folder is lost), no times or attributes. Links to
// files are followed, links to folders are not. Any error while walking,
// opening or reading fails the archive.
base::Result<base::Bytes> zip_folder(const std::filesystem::path& folder);

// Copies a file (the target made or truncated, 0666 before the umask) or a
// folder tree (each folder made 0755, each file copied the same way) to `to`.
// The first error ends the copy and is returned; what was copied stays.
base::Error copy_path(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tarnel::app
