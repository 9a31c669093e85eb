// Task dialogs (Common Controls 6, which the program's manifest asks for) and
// the shell's file-open dialog in folder mode.
#include <windows.h>
#include <commctrl.h>
#include <shobjidl.h>

#include "app/platform/win32/backend.h"
#include "app/platform/win32/wide.h"

namespace tarnel::platform::win32 {

namespace {

using TaskDialogFn = HRESULT(WINAPI*)(HWND, HINSTANCE, PCWSTR, PCWSTR, PCWSTR, TASKDIALOG_COMMON_BUTTON_FLAGS, PCWSTR,
                                      int*);

// TaskDialog exists only in Common Controls 6: looked up at run time so that a
// program without the manifest still starts (and then shows a message box).
TaskDialogFn task_dialog() {
  // Looked up once: the static keeps the first result, which is null when comctl32 has no
  // TaskDialog export.
  static TaskDialogFn fn = [] {
    HMODULE m = LoadLibraryW(L"comctl32.dll");
    return m ? reinterpret_cast<TaskDialogFn>(reinterpret_cast<void*>(GetProcAddress(m, "TaskDialog"))) : nullptr;
  }();
  return fn;
}

int show(HWND owner, const std::string& title, const std::string& instruction, const std::string& content,
         TASKDIALOG_COMMON_BUTTON_FLAGS buttons, PCWSTR icon) {
  std::wstring t = wide(title), i = wide(instruction), c = wide(content);
  int pressed = 0;
  // The message box fallback below runs both when TaskDialog is missing and when it fails.
  if (auto fn = task_dialog(); fn && SUCCEEDED(fn(owner, nullptr, t.c_str(), i.c_str(), c.c_str(), buttons, icon,
                                                   &pressed)))
    return pressed;
  // A message box has no separate instruction line, so instruction and content are joined by a
  // blank line; empty content leaves the instruction alone.
  std::wstring text = c.empty() ? i : i + L"\n\n" + c;
  // Only confirm() passes a Yes button, so that case maps to a warning Yes/No box and every other
  // to an error OK box. MessageBoxW returns IDYES as TaskDialog does, so confirm's comparison
  // holds for both paths.
  UINT type = buttons & TDCBF_YES_BUTTON ? MB_YESNO | MB_ICONWARNING : MB_OK | MB_ICONERROR;
  return MessageBoxW(owner, text.c_str(), t.c_str(), type);
}

class Win32Dialogs final : public Dialogs {
 public:
  void error(Window* owner, const std::string& title, const std::string& instruction,
             const std::string& content) override {
    show(hwnd(owner), title, instruction, content, TDCBF_OK_BUTTON, TD_ERROR_ICON);
  }

  bool confirm(Window* owner, const std::string& title, const std::string& instruction,
               const std::string& content) override {
    return show(hwnd(owner), title, instruction, content, TDCBF_YES_BUTTON | TDCBF_NO_BUTTON, TD_WARNING_ICON) ==
           IDYES;
  }

  std::optional<std::filesystem::path> pick_folder(Window* owner, const std::string& title) override {
    // Initialised here so the dialog can be made on a thread that has no COM yet; a failed init
    // still lets the dialog try.
    HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    std::optional<std::filesystem::path> out;
    IFileOpenDialog* dlg = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                   reinterpret_cast<void**>(&dlg)))) {
      FILEOPENDIALOGOPTIONS opts = 0;
      dlg->GetOptions(&opts);
      // FOS_FORCEFILESYSTEM limits the choice to folders that have a file-system path.
      dlg->SetOptions(opts | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
      if (!title.empty()) dlg->SetTitle(wide(title).c_str());
      if (SUCCEEDED(dlg->Show(hwnd(owner)))) {
        IShellItem* item = nullptr;
        if (SUCCEEDED(dlg->GetResult(&item))) {
          PWSTR path = nullptr;
          if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path) {
            // An empty path counts as no choice.
            if (*path) out = std::filesystem::path(path);
            CoTaskMemFree(path);
          }
          item->Release();
        }
      }
      dlg->Release();
    }
    // S_FALSE: COM was initialised already on this thread, and this call
    // still counts.
    if (init == S_OK || init == S_FALSE) CoUninitialize();
    return out;
  }

 private:
  // A null owner gives a dialog with no owner window.
  static HWND hwnd(Window* owner) { return owner ? reinterpret_cast<HWND>(owner->native_handle()) : nullptr; }
};

}  // namespace

std::unique_ptr<Dialogs> make_dialogs() { return std::make_unique<Win32Dialogs>(); }

}  // namespace tarnel::platform::win32
