// The shell: xdg-open for links, files and folders, and the program itself,
// each started without waiting (GLib reaps the child).
#include <unistd.h>

#include "app/platform/gtk/backend.h"
#include "base/statefile.h"

namespace tarnel::platform::gtk {

namespace {

base::Error spawn(std::vector<std::string> argv, bool search_path) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  GError* err = nullptr;
  GSpawnFlags flags = search_path ? G_SPAWN_SEARCH_PATH : GSpawnFlags(0);
  if (!g_spawn_async(nullptr, args.data(), nullptr, flags, nullptr, nullptr, nullptr, &err)) {
    std::string msg = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return base::errorf("start {}: {}", argv[0], msg);
  }
  return {};
}

class XdgShell final : public Shell {
 public:
  base::Error open(const std::string& target) override { return spawn({"xdg-open", target}, true); }

  base::Error relaunch_self() override {
    auto p = program_path();
    if (!p.ok()) return p.error();
    return spawn({p->string()}, false);
  }

  base::Result<std::filesystem::path> program_path() override {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return base::Error::system("readlink /proc/self/exe: " + ec.message(), ec.value());
    return p;
  }

  base::Result<std::filesystem::path> temp_dir() override { return runtime_dir(); }
};

}  // namespace

std::unique_ptr<Shell> make_shell() { return std::make_unique<XdgShell>(); }

base::Result<std::filesystem::path> runtime_dir() {
  std::filesystem::path dir;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg == '/') {
    dir = std::filesystem::path(xdg) / kStateFolderName;
  } else {
    dir = std::filesystem::temp_directory_path() / (std::string(kStateFolderName) + "-" + std::to_string(::getuid()));
  }
  if (auto err = base::make_private_dir(dir)) return err;
  auto r = base::ensure_private(dir, true);
  if (!r.ok()) return r.error();
  return dir;
}

}  // namespace tarnel::platform::gtk
