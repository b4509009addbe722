/*
 * Creates a hidden top-level window on the constructing thread and pumps that thread's messages.
 * Work from other threads goes into a deque guarded by the mutex, and a posted message wakes the
 * loop to drain it. The window procedure reaches the object through the window's user data, then
 * handles the two internal messages or looks in the handler map. That map has no lock, so handlers
 * belong to the loop thread.
 */
#include "platform/windows/message_window.h"

namespace voxhaven::platform::win {

namespace {

constexpr wchar_t kClassName[] = L"QuelloraVoxhavenEvents";

ATOM register_class() {
  // The static makes registration happen once per process; later windows reuse the atom, and a
  // failed registration stays 0.
  static const ATOM atom = [] {
    WNDCLASSEXW klass{};
    klass.cbSize = sizeof klass;
    klass.lpfnWndProc = DefWindowProcW;  // replaced per window once it knows its owner
    klass.hInstance = GetModuleHandleW(nullptr);
    klass.lpszClassName = kClassName;
    return RegisterClassExW(&klass);
  }();
  return atom;
}

}  // namespace

MessageWindow::MessageWindow() : thread_(GetCurrentThreadId()) {
  if (!register_class()) return;
  // A top-level window that is never shown (not a message-only window): only those
  // hear the "TaskbarCreated" broadcast after the shell restarts.
  hwnd_ = CreateWindowExW(WS_EX_TOOLWINDOW, kClassName, L"Quellora Voxhaven", WS_POPUP, 0, 0, 0, 0,
                          nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!hwnd_) return;
  // The object pointer goes in before the procedure that reads it.
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&MessageWindow::procedure));
}

MessageWindow::~MessageWindow() {
  if (hwnd_) {
    // DestroyWindow sends messages while it runs; with the default procedure back, they no longer
    // reach this object.
    SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DefWindowProcW));
    DestroyWindow(hwnd_);
  }
}

void MessageWindow::run_on_loop(std::function<void()> work) {
  if (on_loop_thread()) {
    work();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(work));
  }
  PostMessageW(hwnd_, kRunQueuedMessage, 0, 0);
}

void MessageWindow::on(UINT message, Handler handler) { handlers_[message] = std::move(handler); }

void MessageWindow::run_queued() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (queued_.empty()) return;
      // Taken out under the lock but run after it, so work may take long while others queue. One
      // message drains everything: with three items queued, the second and third messages find the
      // deque empty.
      work = std::move(queued_.front());
      queued_.pop_front();
    }
    work();
  }
}

int MessageWindow::run_loop() {
  MSG message;
  for (;;) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) return static_cast<int>(message.wParam);
    if (got < 0) return 1;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void MessageWindow::quit(int code) {
  PostMessageW(hwnd_, kQuitMessage, static_cast<WPARAM>(code), 0);
}

LRESULT CALLBACK MessageWindow::procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<MessageWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, message, wparam, lparam);
  return self->handle(message, wparam, lparam);
}

LRESULT MessageWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunQueuedMessage) {
    run_queued();
    return 0;
  }
  if (message == kQuitMessage) {
    PostQuitMessage(static_cast<int>(wparam));
    return 0;
  }
  if (auto it = handlers_.find(message); it != handlers_.end()) return it->second(wparam, lparam);
  return DefWindowProcW(hwnd_, message, wparam, lparam);
}

}  // namespace voxhaven::platform::win
