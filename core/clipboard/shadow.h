// Shadows: an image or files item too large to go inline has its bytes
// written into the clipboard outbox and offered for fetching, and goes as a
// files item of shadow references instead. The outbox, in the state folder:
//
//   clip-outbox/                         0700
//     0a1b2c3d4e5f/                      one folder per item, by its correlation id
//       1/Image 2026-12-16 10.04.05.png  one numbered folder per entry (0700),
//       2/notes.txt                      the file under its own name (0600)
//
// Numbering keeps two entries of one item with the same name (copied from
// different folders) apart, so neither replaces the other's offered bytes.
// An item's folder is removed by the first prune after its modification
// time is a day old (at node start and before each new shadow).
//
// shadow_if_too_big moves the item's bytes into the offers: each file is made
// empty at once (so a folder or file that can't be made still fails the
// shadow), offered, and written on the offers' writer thread while the
// shadow item is sent; a fetch that comes first reads the bytes themselves.
// shadow_fallback, given an item it may not touch, writes each file whole
// before offering it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "core/clipboard/clipitem.h"

namespace tarnel {

class OfferService;

inline constexpr std::string_view kClipOutboxDir = "clip-outbox";
inline constexpr std::chrono::hours kClipOutboxMaxAge{24};

inline const base::Error errShadowKind = base::Error::sentinel("only images and files can be offered as a shadow");
inline const base::Error errNothingToOffer = base::Error::sentinel("nothing to offer");

// "Image 2026-12-16 10.04.05.png", in local time.
std::string shadow_image_name(base::SysTime t);

// Removes the outbox entries last modified more than 24 hours before now,
// with what is inside them, and says how many went (one line when any did).
// A missing outbox removes nothing and says nothing.
int prune_clip_outbox(const std::filesystem::path& state_dir, base::SysTime now);

struct Shadowed {
  ClipboardItem item;
  bool shadowed = false;
};

// Writes the item's bytes into its outbox folder and offers each written
// file: a files item of shadow references in the order of the item's
// entries (references it already held kept as they were). The item must
// carry its correlation id.
base::Result<ClipboardItem> shadow_fallback(const ClipboardItem& item, const std::filesystem::path& state_dir,
                                            OfferService& offers, base::SysTime now);

// The item itself while its encoded bound is at most 63 MiB; else its
// shadow, or, when none can be made, the item as given (each with its line;
// self is this node's peer id text).
Shadowed shadow_if_too_big(ClipboardItem item, const std::filesystem::path& state_dir, OfferService& offers,
                           base::SysTime now, std::string_view self);

}  // namespace tarnel
