/*
 * Fills the demo-mode state folder with canned content and switches demo mode on and off.
 * seed_demo_state writes the state, activity and junk files from demo_state_seed,
 * demo_activity_seed and demo_junk_seed, each only when absent, and rewrites the picture from
 * demo_image on every call. The junk seed gets the picture's path and data address, or leaves the
 * picture out. start_demo picks the state folder at start and seeds it. switch_demo_mode records
 * the choice as a marker in the real state folder, then restarts through callbacks.
 */
#include "app/demo/demo.h"

#include <system_error>
#include <vector>

#include "app/activity/activity.h"
#include "app/junk/junk.h"
#include "app/model/state_file.h"
#include "app/platform/image_codec.h"
#include "base/encoding.h"
#include "base/jsonx.h"
#include "base/statefile.h"
#include "core/demo/demo.h"
#include "os/os.h"

namespace tarnel::app {

namespace fs = std::filesystem;

namespace {

// One scripted activity entry, placed days_back days before the anchor day at hour:minute. device
// picks peer A or B, 0 none. files becomes the entry's file count.
struct CannedEvent {
  int days_back, hour, minute;
  const char* kind;
  char device;  // 'A', 'B' or 0
  const char* text;
  const char* category;
  int files;
};

// Entries later than now are skipped when seeding, so on the anchor day only those already past
// appear.
constexpr CannedEvent kEvents[] = {
    {3, 9, 5, "connected", 'A', "Connected", "", 0},
    {3, 9, 22, "received", 'A', "Received Quarterly-Review.pdf", "files", 1},
    {3, 10, 4, "sent", 0, "Sent \u201cmeeting notes \u2014 Thursday\u201d", "text", 0},
    {3, 12, 11, "received", 'A', "Received an image", "image", 0},
    {3, 18, 25, "disconnected", 'A', "Disconnected", "", 0},
    {2, 8, 43, "connected", 'A', "Connected", "", 0},
    {2, 9, 48, "sent", 0, "Sent Brand-Kit.zip", "files", 1},
    {2, 10, 40, "received", 'B', "Received Invoice-template.numbers, Rates.csv", "files", 2},
    {2, 15, 2, "paused", 0, "Paused sharing \u2014 data out stopped, link kept warm", "", 0},
    {2, 15, 31, "resumed", 0, "Resumed sharing", "", 0},
    {2, 19, 2, "disconnected", 'A', "Disconnected", "", 0},
    {1, 8, 31, "connected", 'A', "Connected", "", 0},
    {1, 9, 9, "received", 'A', "Received an image", "image", 0},
    {1, 10, 17, "sent", 0, "Sent Site-mockup-v4.png and 3 more", "files", 4},
    {1, 11, 28, "received", 'A', "Received \u201cship it on Friday\u201d", "text", 0},
    {1, 16, 53, "connected", 'B', "Connected", "", 0},
    {1, 17, 41, "sent", 0, "Sent Release-checklist.md", "files", 1},
    {1, 19, 48, "disconnected", 'B', "Disconnected", "", 0},
    {0, 8, 28, "connected", 'A', "Connected", "", 0},
    {0, 8, 54, "received", 'A', "Received Logo-final.svg", "files", 1},
    {0, 9, 31, "sent", 0, "Sent \u201cdemo script v2\u201d", "text", 0},
    {0, 10, 2, "received", 'A', "Received an image", "image", 0},
};

// The two "This PC" texts: addresses on a domain reserved for examples.
constexpr const char* kDemoWebAddress = "https://www.example.com/getting-started";
constexpr const char* kDemoMailAddress = "hello@example.com";

// Re-indents compact JSON with two spaces; text that doesn't parse comes back unchanged.
std::string pretty(const std::string& compact) {
  auto j = base::parse_json(compact);
  return j ? base::dump_json(*j, 2) : compact;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);  // a failure to look counts as absent
}

// The picture in "junk", rewritten at every start: its path and data address.
base::Result<std::pair<std::string, std::string>> write_demo_image(const fs::path& demo_dir) {
  // Only mkdir, PNG encoding and the write fail the call; the 0755 and 0644 permission results go
  // unchecked. The file is written private and then opened up to 0644.
  const fs::path dir = demo_dir / kJunkDir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Error::make("mkdir " + os::utf8_of(dir) + ": " + ec.message());
  fs::permissions(dir, fs::perms(0755), ec);
  auto png = platform::encode_png(demo_image());
  if (!png) return png.error();
  const fs::path file = dir / kDemoImageFile;
  if (auto err = base::write_private_in_place(file, *png)) return err;
  fs::permissions(file, fs::perms(0644), ec);
  // The data address carries the whole PNG in standard base64; it becomes the junk item's thumb.
  return std::pair{os::utf8_of(file), "data:image/png;base64," + base::base64_std_encode(*png)};
}

}  // namespace

// A gradient: red rises and blue falls with x, green rises with y, alpha always 255. With integer
// division, x=120 gives red 40+60=100 and blue 200-30=170; y=80 gives green 90+45=135.
platform::Image demo_image() {
  platform::Image img;
  img.width = kDemoImageWidth;
  img.height = kDemoImageHeight;
  // Four bytes per pixel, row-major. The size_t cast keeps width*height from being multiplied in
  // int.
  img.rgba.resize(size_t(img.width) * img.height * 4);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      uint8_t* px = &img.rgba[(size_t(y) * img.width + x) * 4];
      px[0] = uint8_t(40 + x * 120 / 240);
      px[1] = uint8_t(90 + y * 90 / 160);
      px[2] = uint8_t(200 - x * 60 / 240);
      px[3] = 255;
    }
  return img;
}

// The seed has three folders, capture and sharing both off, a 24-hour TTL, peer A as the only clip
// peer and fixed byte counters.
std::string demo_state_seed() {
  AppState st;
  st.version = 1;
  st.folders = {{"Documents", "C:\\Users\\Demo\\Documents", false},
                {"Design Assets", "C:\\Users\\Demo\\Work\\Design Assets", true},
                {"Camera Roll", "C:\\Users\\Demo\\Pictures\\Camera Roll", false}};
  st.bytes_in = 5'424'758'784;
  st.bytes_out = 2'123'440'128;
  st.clip_peers = {demo_peer_a()};
  st.settings.capture_off = true;
  st.settings.share_off = true;
  st.settings.ttl_hours = 24;
  st.settings.appearance = "auto";
  return encode_state(st);
}

// Seven days of half-hour samples: back runs from 6 down to 0, with 48 slots of 1800 s from each
// day's 00:00. There is one total series plus one per peer, then the scripted events. All times
// derive from demo_anchor(now).
std::string demo_activity_seed(std::time_t now) {
  const std::string a = demo_peer_a(), b = demo_peer_b();
  const std::time_t anchor = demo_anchor(now);
  HistSeries hist;
  auto& all = hist[std::string(kAllSeries)];
  auto& sa = hist[a];
  auto& sb = hist[b];
  DemoRand rnd;
  for (int back = 6; back >= 0; --back) {
    const std::time_t midnight = demo_day_time(anchor, back, 0, 0);
    for (int slot = 0; slot < 48; ++slot) {
      const std::time_t t = midnight + std::time_t(slot) * 1800;
      // Later slots of the day are later still, so the day ends at the first slot past now.
      if (t > now) break;
      uint64_t in = 0, out = 0;
      // Slots 18 to 38 are 09:00 to 19:00 (18×1800 s = 9 h); there traffic is heavy unless the
      // draw is 0. Elsewhere a non-zero draw gives silence and a zero draw light traffic.
      if (slot >= 18 && slot <= 38 && rnd.intn(3) != 0) {
        in = rnd.intn(900000) + 120000;
        out = rnd.intn(260000) + 40000;
      } else if (rnd.intn(4) != 0) {
        in = out = 0;
      } else {
        in = rnd.intn(60000);
        out = rnd.intn(20000);
      }
      const double i = double(in), o = double(out);
      all.push_back({t, i, o});
      // The peer series split the total: A takes 82% in and 86% out, B 18% and 14%. So
      // in=1,000,000 gives A 820,000 and B 180,000.
      sa.push_back({t, 0.82 * i, 0.86 * o});
      sb.push_back({t, 0.18 * i, 0.14 * o});
    }
  }
  std::vector<ActivityEvent> events;
  for (const auto& e : kEvents) {
    const std::time_t t = demo_day_time(anchor, e.days_back, e.hour, e.minute);
    if (t > now) continue;
    ActivityEvent ev;
    ev.time = t;
    ev.kind = e.kind;
    // Comma expressions set both fields when the device matches; with 0 the entry has no peer or
    // name.
    if (e.device == 'A') ev.peer = a, ev.name = "Orvane Mac";
    if (e.device == 'B') ev.peer = b, ev.name = "Work Laptop";
    ev.text = e.text;
    ev.category = e.category;
    ev.file_count = e.files;
    events.push_back(std::move(ev));
  }
  return pretty(encode_activity(events, hist));
}

// Items are listed in this order. The image item is added only when thumb is non-empty.
std::string demo_junk_seed(std::time_t now, const std::string& image_path, const std::string& thumb) {
  const std::time_t anchor = demo_anchor(now);
  auto at = [&](int back, int h, int m) { return int64_t(demo_day_time(anchor, back, h, m)); };
  auto text_item = [](std::string id, std::string origin, std::string text, int64_t when) {
    JunkItem it;
    it.id = std::move(id);
    it.kind = "text";
    it.origin = std::move(origin);
    it.text = it.preview = std::move(text);
    it.when = when;
    it.ttl_hours = kDemoJunkTTLHours;
    return it;
  };
  auto files_item = [](std::string id, std::string origin, std::vector<std::string> names, int64_t when) {
    JunkItem it;
    it.id = std::move(id);
    it.kind = "files";
    it.origin = std::move(origin);
    // The preview joins the names with ", ", e.g. "Invoice-template.numbers, Rates.csv".
    for (size_t i = 0; i < names.size(); ++i) it.preview += (i ? ", " : "") + names[i];
    it.names = std::move(names);
    it.when = when;
    it.ttl_hours = kDemoJunkTTLHours;
    return it;
  };
  std::vector<JunkItem> items;
  items.push_back(text_item("demo-scrap-1", "Orvane Mac", "Ship the demo build to the review folder before Friday.",
                            at(0, 10, 12)));
  items.push_back(files_item("demo-scrap-2", "Orvane Mac", {"Logo-final.svg"}, at(0, 8, 54)));
  items.push_back(text_item("demo-scrap-3", std::string(kThisPC), kDemoWebAddress, at(0, 8, 18)));
  if (!thumb.empty()) {
    JunkItem it;
    it.id = "demo-scrap-4";
    it.kind = "image";
    it.origin = "Orvane Mac";
    it.preview = "Image";
    it.path = image_path;
    it.thumb = thumb;
    it.when = at(0, 9, 31);
    it.ttl_hours = kDemoJunkTTLHours;
    items.push_back(std::move(it));
  }
  items.push_back(
      files_item("demo-scrap-5", "Work Laptop", {"Invoice-template.numbers", "Rates.csv"}, at(1, 10, 34)));
  items.push_back(text_item("demo-scrap-6", std::string(kThisPC), kDemoMailAddress, at(1, 8, 58)));
  return encode_junk(items);
}

// Each seed file is written only when absent, so edits made during a demo survive a restart, while
// the picture is rewritten every time. The first write error ends the call; a failed picture only
// drops its junk item.
base::Error seed_demo_state(const fs::path& demo_dir, base::SysTime now) {
  if (demo_dir.empty()) return base::Error::make("demo: no state dir");
  if (auto err = base::make_private_dir(demo_dir)) return err;
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto seed = [&](std::string_view name, const std::string& text) -> base::Error {
    const fs::path p = demo_dir / name;
    if (present(p)) return {};
    return base::write_private_in_place(p, base::as_bytes(text));
  };
  if (auto err = seed(kStateFile, demo_state_seed())) return err;
  if (auto err = seed(kActivityFile, demo_activity_seed(t))) return err;
  std::string path, thumb;
  // On failure path and thumb stay empty, which tells demo_junk_seed to leave the image item out.
  if (auto img = write_demo_image(demo_dir)) std::tie(path, thumb) = *img;
  return seed(kJunkFile, demo_junk_seed(t, path, thumb));
}

// When demo is not enabled, the real state folder comes back unchanged and demo stays off. When
// enabled, the global demo flag is set before seeding and seeding errors are ignored, so the demo
// starts even with a partial seed.
DemoStart start_demo(const fs::path& real_state_dir, base::SysTime now) {
  DemoStart out;
  out.state_dir = real_state_dir;
  if (!demo_enabled_for(real_state_dir)) return out;
  set_demo_mode(true);
  out.on = true;
  out.state_dir = demo_state_dir(real_state_dir);
  (void)seed_demo_state(out.state_dir, now);
  out.new_session = demo_new_session(real_state_dir, out.state_dir);
  return out;
}

// Nothing happens when the mode already matches. Leaving demo first rotates the code, adopting it
// only if both callbacks exist and a code came back. It then closes pairing and saves state; any
// callback may be empty. A marker failure is reported and skips the restart.
void switch_demo_mode(bool on, const DemoSwitch& sw) {
  if (on == demo_mode()) return;
  if (!on) {
    if (sw.rotate_code)
      if (auto code = sw.rotate_code(); code && sw.adopt_code) sw.adopt_code(*code);
    if (sw.close_pairing) sw.close_pairing();
    if (sw.save_state) sw.save_state();
  }
  // The marker's time comes from sw.now when given, else from the system clock.
  const base::SysTime now = sw.now ? sw.now() : std::chrono::system_clock::now();
  if (auto err = set_demo_marker(sw.real_state_dir, on, now)) {
    if (sw.error) sw.error(std::string(kDemoSwitchFailed), err.message());
    return;
  }
  if (sw.restart) sw.restart();
}

}  // namespace tarnel::app
