/*
 * Prepares COM once per thread and turns HRESULTs into readable text. Error text comes first from
 * a fixed table of audio codes, then from Windows, and last from a generic phrase; the hexadecimal
 * code is part of the result in each case.
 */
#include "platform/windows/com.h"

#include <audioclient.h>

#include <fmt/format.h>

#include "base/wide_text_windows.h"

namespace voxhaven::platform::win {

namespace {

class ComScope {
 public:
  ComScope() {
    const HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE: already initialised the same way (still needs its uninitialise);
    // RPC_E_CHANGED_MODE: the thread is single-threaded already, which also works.
    owned_ = result == S_OK || result == S_FALSE;
  }
  ~ComScope() {
    // Only a successful start is balanced here. After a failed one, uninitialising would take down
    // the apartment that other code set up on this thread.
    if (owned_) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool owned_ = false;
};

const char* audio_client_name(HRESULT result) {
  switch (result) {
    case AUDCLNT_E_DEVICE_INVALIDATED: return "The audio device was removed or changed";
    case AUDCLNT_E_SERVICE_NOT_RUNNING: return "The audio service is not running";
    case AUDCLNT_E_UNSUPPORTED_FORMAT: return "The audio format is not supported";
    case AUDCLNT_E_DEVICE_IN_USE: return "The audio device is in use";
    case AUDCLNT_E_NOT_INITIALIZED: return "The audio stream is not initialised";
    case AUDCLNT_E_ALREADY_INITIALIZED: return "The audio stream is already initialised";
    case AUDCLNT_E_BUFFER_SIZE_ERROR: return "The audio buffer size is not valid";
    case AUDCLNT_E_BUFFER_TOO_LARGE: return "The audio buffer request is too large";
    case AUDCLNT_E_BUFFER_OPERATION_PENDING: return "An audio buffer operation is pending";
    case AUDCLNT_E_WRONG_ENDPOINT_TYPE: return "The audio device does not serve that direction";
    case AUDCLNT_E_ENDPOINT_CREATE_FAILED: return "The audio endpoint could not be created";
    case AUDCLNT_E_RESOURCES_INVALIDATED: return "The audio resources were invalidated";
    // The literal is unsigned and too large for the signed HRESULT, so the case label needs the
    // cast.
    case static_cast<HRESULT>(0x80070490): return "Element not found";
    default: return nullptr;
  }
}

}  // namespace

// The object is built the first time a thread gets here and destroyed when that thread ends; later
// calls on the same thread do nothing more.
void ensure_com() { thread_local ComScope scope; }

std::string hresult_text(HRESULT result) {
  // Unsigned, because a failure HRESULT is negative and would otherwise print with a minus sign.
  const auto code = static_cast<unsigned long>(result);
  if (const char* name = audio_client_name(result)) return fmt::format("{} (0x{:08X})", name, code);
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the function stores a pointer to memory it allocates, hence the cast of
  // the pointer's address; LocalFree must release it. IGNORE_INSERTS leaves placeholders such as
  // %1 alone, since no arguments are passed for them.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(result), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length && buffer ? std::wstring(buffer, length) : std::wstring();
  if (buffer) LocalFree(buffer);
  // System messages usually end in a line break, which would separate the text from the code
  // appended below.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  if (text.empty()) return fmt::format("Audio error 0x{:08X}", code);
  return fmt::format("{} (0x{:08X})", wide::to_utf8(text), code);
}

}  // namespace voxhaven::platform::win
