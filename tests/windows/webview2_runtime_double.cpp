// A stand-in for the web-view runtime's library: it exports the environment's
// entry point and answers every call with a failure, so a test sees the
// runtime found, the library loaded and the call made with the arguments the
// window passes. TARNEL_DOUBLE_REFUSE=1 makes the call itself fail instead of
// answering through the handler.
#include <windows.h>

#include "app/platform/win32/webview2.h"

using namespace tarnel::platform::win32::wv2;

// The answer the handler gets: a code no real runtime gives at this point.
constexpr HRESULT kDoubleAnswer = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);  // 0x8007139F
constexpr HRESULT kDoubleRefusal = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);  // 0x80070005

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool check_running_instance, int runtime_kind, LPCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // What the window must pass: the installed runtime, no folder or options of
  // its own, a handler.
  if (!check_running_instance || runtime_kind != 0 || user_data_folder || options || !handler) return E_INVALIDARG;
  // Read afresh each call (the C runtime's copy is taken once, at loading).
  char refuse[4] = {};
  if (GetEnvironmentVariableA("TARNEL_DOUBLE_REFUSE", refuse, sizeof refuse) == 1 && refuse[0] == '1')
    return kDoubleRefusal;
  handler->AddRef();
  handler->Invoke(kDoubleAnswer, nullptr);
  handler->Release();
  return S_OK;
}
