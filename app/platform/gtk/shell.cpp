// The shell: xdg-open for links, files and folders, the program itself and
// sh scripts, each started without waiting (GLib reaps the child; a script
// is started through an intermediate child, so it outlives the program).
#include <unistd.h>

#include "app/platform/gtk/backend.h"
#include "base/statefile.h"

namespace tarnel::platform::gtk {

namespace {

base::Error spawn(std::vector<std::string> argv, bool search_path, bool detached = false) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  GError* err = nullptr;
  int flags = search_path ? G_SPAWN_SEARCH_PATH : 0;
  // Standard input and output of no one's: the program's may be gone first.
  if (detached) flags |= G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL;
  if (!g_spawn_async(nullptr, args.data(), nullptr, GSpawnFlags(flags), nullptr, nullptr, nullptr, &err)) {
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

  base::Error start_script(const std::filesystem::path& path) override {
    return spawn({"/bin/sh", path.string()}, false, true);
  }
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
