#pragma once
// The event loop's hidden window: it receives the notification area's and the hotkeys'
// messages and runs work that other threads queue for the event-loop thread.

#include <windows.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace voxhaven::platform::win {

class MessageWindow {
 public:
  using Handler = std::function<LRESULT(WPARAM, LPARAM)>;

  // Made on the event-loop thread, which then runs `run_loop`.
  MessageWindow();
  ~MessageWindow();
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  bool valid() const { return hwnd_ != nullptr; }
  bool on_loop_thread() const { return GetCurrentThreadId() == thread_; }

  // Runs `work` on the event-loop thread: at once when called there, else queued in
  // order. Any thread.
  void run_on_loop(std::function<void()> work);
  // The handler of one window message (WM_HOTKEY, WM_COMMAND, a WM_APP message, ...).
  void on(UINT message, Handler handler);

  // Dispatches messages until quit(); returns the code given to quit.
  int run_loop();
  // Any thread.
  void quit(int code);

 private:
  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  void run_queued();

  HWND hwnd_ = nullptr;
  DWORD thread_ = 0;
  std::mutex mutex_;
  std::deque<std::function<void()>> queued_;
  std::map<UINT, Handler> handlers_;
};

// Messages of the program's own on the hidden window.
inline constexpr UINT kRunQueuedMessage = WM_APP + 1;
inline constexpr UINT kTrayCallbackMessage = WM_APP + 2;
inline constexpr UINT kQuitMessage = WM_APP + 3;

}  // namespace voxhaven::platform::win
