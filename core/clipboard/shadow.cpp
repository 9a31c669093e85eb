#include "core/clipboard/shadow.h"

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/statefile.h"
#include "core/log/corrlog.h"
#include "core/offers/offers.h"
#include "os/os.h"

namespace tarnel {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

std::string shadow_image_name(base::SysTime t) {
  const auto lt = os::local_time(std::chrono::system_clock::to_time_t(t));
  const std::tm& tm = lt.tm;
  return fmt::format("Image {:04}-{:02}-{:02} {:02}.{:02}.{:02}.png", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int prune_clip_outbox(const fs::path& state_dir, base::SysTime now) {
  const fs::path outbox = state_dir / std::string(kClipOutboxDir);
  std::error_code ec;
  fs::directory_iterator it(outbox, ec);
  if (ec) return 0;
  int removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e;
    const auto mtime = fs::last_write_time(it->path(), e);
    if (e) continue;
    const auto at = std::chrono::time_point_cast<base::SysTime::duration>(std::chrono::file_clock::to_sys(mtime));
    if (now - at <= kClipOutboxMaxAge) continue;
    fs::remove_all(it->path(), e);
    if (!e) ++removed;
  }
  if (removed > 0)
    ilog("clip: outbox pruned — {} expired shadow folder(s) removed (older than {})", removed,
         base::go_duration(kClipOutboxMaxAge));
  return removed;
}

namespace {

// The last element of a name that may carry a path.
std::string last_element(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

}  // namespace

namespace {

// The shadow of item. With owner (item itself, writable), each entry's bytes
// move out of it into an offer whose file is written on the offers' writer
// thread while the shadow goes on its way, and fetches meanwhile read the
// bytes themselves; the file is made (empty) first, so a folder or file that
// can't be made fails as before. When no shadow comes of it the bytes are
// put back. Without owner each file is written whole, then offered.
Result<ClipboardItem> make_shadow(const ClipboardItem& item, ClipboardItem* owner, const fs::path& state_dir,
                                  OfferService& offers, base::SysTime now) {
  if (item.kind != "image" && item.kind != "files") return errShadowKind;
  // The correlation id names a folder: an id that came from elsewhere must
  // not reach outside the outbox.
  const std::string_view cid = item.corr_id;
  if (cid.empty() || cid == "." || cid == ".." || cid.find_first_of("/\\:") != std::string_view::npos)
    return base::errorf("no shadow folder for the correlation id {}", base::go_quote(cid));
  prune_clip_outbox(state_dir, now);
  const fs::path folder = state_dir / std::string(kClipOutboxDir) / item.corr_id;
  if (auto e = base::make_private_dir(folder)) return e;

  ClipboardItem shadow;
  shadow.kind = "files";
  shadow.from = item.from;
  shadow.corr_id = item.corr_id;
  shadow.unix_time = item.unix_time;
  int entries = 0;
  // The bytes taken out of the owner, to put back on a failure.
  std::vector<std::pair<base::Bytes*, std::shared_ptr<base::Bytes>>> taken;
  auto write_entry = [&](std::string_view name, base::BytesView bytes, base::Bytes* own, bool is_dir) -> Error {
    const fs::path dir = folder / std::to_string(++entries);
    if (auto e = base::make_private_dir(dir)) return e;
    const fs::path file = dir / os::path_of_utf8(last_element(name));
    auto offer = [&]() -> Result<OfferInfo> {
      if (!own) {
        if (auto e = base::write_private_in_place(file, bytes)) return e;
        return offers.offer_file(file);
      }
      if (auto e = base::write_private_in_place(file, {})) return e;
      auto held = std::make_shared<base::Bytes>(std::move(*own));
      taken.emplace_back(own, held);
      return offers.offer_writing(file, held);
    };
    auto o = offer();
    if (!o) return o.error();
    ClipFile ref;
    ref.name = o->name;
    ref.offer_id = o->id;
    ref.size = o->size;
    ref.is_dir = is_dir;
    shadow.files.push_back(std::move(ref));
    return Error();
  };
  auto put_back = [&] {
    if (taken.empty()) return;
    offers.wait_writes();
    for (auto& [own, held] : taken) *own = held.use_count() == 1 ? std::move(*held) : *held;
  };

  if (item.kind == "image") {
    if (auto e = write_entry(shadow_image_name(now), item.data, owner ? &owner->data : nullptr, false)) {
      put_back();
      return e;
    }
  } else {
    for (size_t i = 0; i < item.files.size(); ++i) {
      const ClipFile& f = item.files[i];
      if (!f.offer_id.empty() && f.data.empty()) {
        shadow.files.push_back(f);
        continue;
      }
      if (auto e = write_entry(f.name, f.data, owner ? &owner->files[i].data : nullptr, f.is_dir)) {
        put_back();
        return e;
      }
    }
    if (shadow.files.empty()) return errNothingToOffer;
  }
  return shadow;
}

}  // namespace

Result<ClipboardItem> shadow_fallback(const ClipboardItem& item, const fs::path& state_dir, OfferService& offers,
                                      base::SysTime now) {
  return make_shadow(item, nullptr, state_dir, offers, now);
}

Shadowed shadow_if_too_big(ClipboardItem item, const fs::path& state_dir, OfferService& offers,
                           base::SysTime now, std::string_view self) {
  const int64_t bound = item.encoded_size_bound();
  if (bound <= kInlineLimit) return {std::move(item), false};
  const std::string key = clip_key(item);  // before the bytes move into the offers
  auto s = make_shadow(item, &item, state_dir, offers, now);
  if (!s) {
    ilog("clip: send {} from={} → too big to send inline ({} MB encoded bound) and no shadow could be made: {}", key,
         log_peer(self), bound / 1'048'576, s.error());
    return {std::move(item), false};
  }
  ilog("clip: send {} from={} → too big to send inline ({} MB encoded bound) — offered as a shadow instead ({} "
       "item(s))",
       key, log_peer(self), bound / 1'048'576, s->files.size());
  return {std::move(*s), true};
}

}  // namespace tarnel
