// The notification-area icon and the global shortcuts on the event loop's hidden
// window, under Wine (null display driver): clicks and menu choices delivered as the
// shell sends them, hotkeys pressed with injected keyboard input.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "app/setup.h"
#include "platform/windows/autostart_registry.h"
#include "platform/windows/hotkeys_win32.h"
#include "platform/windows/message_window.h"
#include "platform/windows/shell_windows.h"
#include "platform/windows/tray_win32.h"
#include "base/paths.h"
#include "engine/devices.h"
#include "platform/windows/wasapi_host.h"
#include "settings/settings_file.h"
#include "shell/window_icon.h"
#include "wine_support.h"

namespace voxhaven::platform::win {
namespace {

using namespace std::chrono_literals;

// Runs the thread's messages until `done` holds or `limit` passes.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20000ms) {
  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds gives true even when no
  // time is left.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    MSG message;
    // A null window takes messages for every window of this thread, and the queue is emptied
    // before the condition is tested again. The short sleep afterwards keeps the wait from
    // spinning.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Copies the built-in icon's pixels into the vector TrayImage owns. The picture is square, so one
// constant serves as both width and height.
TrayImage icon_image() {
  const auto pixels = default_window_icon_rgba();
  return {std::vector<std::uint8_t>(pixels.begin(), pixels.end()), kWindowIconSize,
          kWindowIconSize};
}

// The ids here are what the tests pass to menu_command_of and expect back in MenuEvent. "outputs"
// is a submenu with entries of its own, so nested entries are covered as well as top-level ones.
Menu sample_menu() {
  return Menu{{MenuItem{"toggle", "Start switcher"}, Separator{},
               Submenu{"outputs",
                       "Virtual output",
                       true,
                       {CheckItem{"out:CABLE Input", "CABLE Input", true, true},
                        CheckItem{"out:Speakers", "Speakers & Co", true, false}}},
               CheckItem{"autostart", "Start with Windows", true, true},
               MenuItem{"quit", "Quit", true}}};
}

// A stand-in for the shell's notification area: the window Shell_NotifyIconW sends its
// requests to (WM_COPYDATA, the request in dwData). It accepts each one and keeps the
// tooltip of the last. The data follows Wine's layout: window, id, flags, callback
// message, then the tooltip.
class FakeNotificationArea {
 public:
  // Registering the class a second time in one process fails, which does no harm: the class from
  // the first time is still there for CreateWindowW. Only one instance may live at a time, because
  // current_ has room for one.
  FakeNotificationArea() {
    WNDCLASSW klass{};
    klass.lpfnWndProc = procedure;
    klass.hInstance = GetModuleHandleW(nullptr);
    klass.lpszClassName = L"Shell_TrayWnd";
    RegisterClassW(&klass);
    // A top-level window, never shown. A message-only window would not do, since FindWindowW does
    // not find those without being asked for them by parent.
    hwnd_ = CreateWindowW(L"Shell_TrayWnd", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                          GetModuleHandleW(nullptr), nullptr);
    current_ = this;
  }
  ~FakeNotificationArea() {
    DestroyWindow(hwnd_);
    current_ = nullptr;
  }
  // Creating the window is not enough. If another window of the same class is found first,
  // requests would go there and the recorded fields would stay empty, so tests assert this before
  // they rely on them.
  bool present() const {
    return hwnd_ != nullptr && FindWindowW(L"Shell_TrayWnd", nullptr) == hwnd_;
  }

  std::vector<DWORD> requests;
  std::wstring tooltip;
  UINT callback_message = 0;

 private:
  // The window handle is a 32-bit LONG here whatever the pointer size. The tooltip therefore
  // starts at byte 16, and the whole head takes 16 + 128 * 2 = 272 bytes.
  struct Head {
    LONG hwnd;
    UINT id;
    UINT flags;
    UINT callback_message;
    WCHAR tip[128];
  };
  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_COPYDATA && current_) {
      const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      current_->requests.push_back(static_cast<DWORD>(copy->dwData));
      // A request with less than a full head is still recorded by its code, but its fields are not
      // read, as that would run past the sender's data.
      if (copy->cbData >= sizeof(Head)) {
        const auto* head = static_cast<const Head*>(copy->lpData);
        // The flags say which fields the sender filled in. A request without NIF_TIP leaves the
        // earlier tooltip in place instead of overwriting it with unset text.
        if (head->flags & NIF_TIP) current_->tooltip = head->tip;
        if (head->flags & NIF_MESSAGE) current_->callback_message = head->callback_message;
      }
      return TRUE;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
  // A window procedure is a plain function without an object, so it reaches the live instance
  // through this pointer. Null means that requests are passed to DefWindowProcW.
  static inline FakeNotificationArea* current_ = nullptr;
  HWND hwnd_ = nullptr;
};

// Members are built in the order written and destroyed in reverse. The area must exist before the
// tray adds an icon and outlast it, and the window must come before the tray that is constructed
// from it.
class TrayTest : public ::testing::Test {
 protected:
  FakeNotificationArea area;
  MessageWindow window;
  TrayWin32 tray{window};
  std::vector<TrayIconEvent> clicks;
  std::vector<MenuEvent> chosen;

  // Failure is reported with EXPECT, since ASSERT cannot be used in a function that returns a
  // value. The caller gets a null pointer then and must check it before going on.
  std::shared_ptr<TrayIcon> make_icon() {
    auto icon = tray.create_icon(
        TrayIconOptions{.id = "main",
                        .image = icon_image(),
                        .menu = sample_menu(),
                        .tooltip = "Quellora Voxhaven \xC2\xB7 Stopped",
                        .on_menu_event = [this](const MenuEvent& e) { chosen.push_back(e); },
                        .on_icon_event = [this](const TrayIconEvent& e) { clicks.push_back(e); }});
    EXPECT_TRUE(icon) << (icon ? "" : icon.error());
    return icon ? *icon : nullptr;
  }
};

// Follows the icon both ways: out to the shell as NIM_ADD with tooltip and callback message, and
// back as icon events and menu events carrying the string ids.
TEST_F(TrayTest, ClicksAndMenuChoicesComeBackAsEvents) {
  ASSERT_TRUE(window.valid());
  ASSERT_TRUE(area.present());
  auto icon = make_icon();
  ASSERT_TRUE(icon);
  ASSERT_FALSE(area.requests.empty());
  EXPECT_EQ(area.requests.front(), static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(area.tooltip, L"Quellora Voxhaven \u00B7 Stopped");
  EXPECT_EQ(area.callback_message, kTrayCallbackMessage);
  EXPECT_EQ(tray.find_icon("main"), icon);
  // An icon id can be taken only once: a second "main" is refused while the first exists.
  TrayIconOptions again;
  again.id = "main";
  again.image = icon_image();
  EXPECT_FALSE(tray.create_icon(std::move(again)));

  // Calling the tray directly lets the test choose the coordinates, so that it can compare whole
  // events, position included.
  tray.deliver_icon_message(1, WM_LBUTTONDOWN, 100, 200);
  tray.deliver_icon_message(1, WM_LBUTTONUP, 100, 200);
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0], (TrayIconEvent{"main", TrayIconEventKind::Click, MouseButton::Left,
                                      MouseButtonState::Down, 100, 200}));
  EXPECT_EQ(clicks[1], (TrayIconEvent{"main", TrayIconEventKind::Click, MouseButton::Left,
                                      MouseButtonState::Up, 100, 200}));

  for (const char* entry : {"out:Speakers", "quit"}) {
    // Command numbers are handed out by the tray, so they are looked up by entry id. Zero means
    // that the entry has no command.
    const UINT command = tray.menu_command_of("main", entry);
    ASSERT_NE(command, 0u) << entry;
    // Sent from the window's own thread, the message is handled before SendMessageW returns, so
    // the choices can be checked below without pumping.
    SendMessageW(window.hwnd(), WM_COMMAND, command, 0);
  }
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0].id, "out:Speakers");
  EXPECT_EQ(chosen[1].id, "quit");
  EXPECT_EQ(tray.menu_command_of("main", "outputs"), 0u);  // a submenu is no command
}

TEST_F(TrayTest, ANewMenuFromAnotherThreadReplacesTheOldInOrder) {
  auto icon = make_icon();
  ASSERT_TRUE(icon);
  // The main thread is blocked in join() and pumps nothing meanwhile, so these calls must return
  // without waiting for the event loop. A setter that waited for it would deadlock here.
  std::thread([&] {
    EXPECT_TRUE(icon->set_tooltip("Quellora Voxhaven \xC2\xB7 Running"));
    EXPECT_TRUE(icon->set_menu(Menu{{MenuItem{"refresh", "Refresh devices"}}}));
    // Three bytes cannot fill a 16 by 16 picture. The refusal comes back to the calling thread at
    // once, not later from the queue.
    EXPECT_FALSE(icon->set_image(TrayImage{{1, 2, 3}, 16, 16}));
  }).join();
  EXPECT_NE(tray.menu_command_of("main", "quit"), 0u);  // queued, not yet applied
  // The queued changes are applied while messages are pumped. The tooltip was queued before the
  // menu, so once "refresh" has a command the new tooltip must be in place too and needs no wait
  // of its own.
  ASSERT_TRUE(pump_until([&] { return tray.menu_command_of("main", "refresh") != 0; }));
  EXPECT_EQ(tray.menu_command_of("main", "quit"), 0u);
  EXPECT_EQ(area.tooltip, L"Quellora Voxhaven \u00B7 Running");
  SendMessageW(window.hwnd(), WM_COMMAND, tray.menu_command_of("main", "refresh"), 0);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].id, "refresh");
}

// Letters and digits have virtual keys equal to their ASCII codes. The refused names are one past
// the last function key, a name in the wrong case, and two keys without a virtual key of their
// own; the numpad's Enter shares VK_RETURN with the main one.
TEST(HotkeyKeysTest, MapsCodeNamesToVirtualKeys) {
  const std::pair<const char*, std::optional<UINT>> cases[] = {
      {"KeyM", 'M'},          {"Digit7", '7'},         {"F1", VK_F1},
      {"F24", VK_F24},        {"Space", VK_SPACE},     {"ArrowLeft", VK_LEFT},
      {"Slash", VK_OEM_2},    {"Backquote", VK_OEM_3}, {"F25", std::nullopt},
      {"Keym", std::nullopt}, {"Fn", std::nullopt},    {"NumpadEnter", std::nullopt},
  };
  for (const auto& [code, key] : cases) EXPECT_EQ(virtual_key_of(code), key) << code;
  // 0x0F sets all four modifier bits. The comparison is exact, so an additional flag such as
  // MOD_NOREPEAT in the result would fail it.
  EXPECT_EQ(hotkey_modifiers(Shortcut{0x0F, "KeyM"}),
            static_cast<UINT>(MOD_SHIFT | MOD_CONTROL | MOD_ALT | MOD_WIN));
}

// Injects the keys in the order given, in a single SendInput call so that no other input comes
// between them. Callers press the modifiers first and release them last.
void send_keys(std::initializer_list<WORD> keys, bool up) {
  std::vector<INPUT> inputs;
  for (WORD key : keys) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    inputs.push_back(input);
  }
  SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

// Walks one shortcut through its life: registered, refused the second time, pressed, released,
// unregistered. Events arrive only while this thread pumps messages.
TEST(HotkeysTest, RegistersPressesReleasesAndRefusesTwice) {
  MessageWindow window;
  HotkeysWin32 hotkeys(window);
  std::vector<ShortcutEvent> events;
  hotkeys.set_handler([&](const ShortcutEvent& e) { events.push_back(e); });
  const Shortcut toggle{static_cast<std::uint8_t>(Modifier::Control) |
                            static_cast<std::uint8_t>(Modifier::Alt) |
                            static_cast<std::uint8_t>(Modifier::Shift),
                        "KeyM"};
  ASSERT_TRUE(hotkeys.register_shortcut(toggle));
  EXPECT_TRUE(hotkeys.is_registered(toggle));
  // The message names modifiers in a fixed order, shift, control, alt, and not in the order in
  // which they were combined above.
  EXPECT_EQ(hotkeys.register_shortcut(toggle).error(),
            "shift+control+alt+KeyM is already registered");
  // Modifier value 1 is shift alone, as the expected text shows. The key has no virtual key, so
  // registration fails before there is anything to press.
  EXPECT_EQ(hotkeys.register_shortcut(Shortcut{1, "NumpadEnter"}).error(),
            "shift+NumpadEnter: the key is not on this keyboard");

  send_keys({VK_CONTROL, VK_MENU, VK_SHIFT, 'M'}, false);
  ASSERT_TRUE(pump_until([&] { return !events.empty(); })) << "no WM_HOTKEY";
  EXPECT_EQ(events[0].shortcut, toggle);
  EXPECT_EQ(events[0].state, ShortcutState::Pressed);
  // WM_HOTKEY reports only the press, so the Released event has to be worked out by HotkeysWin32
  // itself while the messages are pumped.
  send_keys({'M', VK_SHIFT, VK_MENU, VK_CONTROL}, true);
  ASSERT_TRUE(pump_until([&] { return events.size() == 2; }));
  EXPECT_EQ(events[1].state, ShortcutState::Released);

  // To show that nothing arrives, the keys are pressed again and the pump runs its full 200 ms
  // with a condition that never holds. The keys are also released, so that no modifier stays down
  // for later tests.
  hotkeys.unregister_all();
  EXPECT_FALSE(hotkeys.is_registered(toggle));
  send_keys({VK_CONTROL, VK_MENU, VK_SHIFT, 'M'}, false);
  send_keys({'M', VK_SHIFT, VK_MENU, VK_CONTROL}, true);
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(events.size(), 2u);
}

// The application handle without a window: no window, events dropped, exit ends the
// loop with its code after the set-up handler ran.
TEST(ShellTest, RunsSetupThenTheLoopUntilExit) {
  AppBuilder builder;
  bool set_up = false;
  builder.setup([&](AppHandle& app) -> std::expected<void, std::string> {
    set_up = true;
    EXPECT_EQ(app.get_window("main"), nullptr);
    app.emit("engine-status", "{}");
    EXPECT_TRUE(app.default_window_icon());
    // The exit comes from another thread and may arrive before the loop has started. run() must
    // return 7 in either case.
    std::thread([&app] { app.exit(7); }).detach();
    return {};
  });
  auto shell = Shell::create(std::move(builder), {"C:\\resources"});
  auto ran = shell->run();
  ASSERT_TRUE(ran);
  EXPECT_EQ(*ran, 7);
  EXPECT_TRUE(set_up);
  EXPECT_EQ(shell->resource_dir(), std::filesystem::path("C:\\resources"));

  // When set-up returns an error, run() gives it back marked in_setup, with the message unchanged,
  // and no exit code.
  AppBuilder failing;
  failing.setup(
      [](AppHandle&) -> std::expected<void, std::string> { return std::unexpected("no tray"); });
  auto failed = Shell::create(std::move(failing), {})->run();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().in_setup);
  EXPECT_EQ(failed.error().message, "no tray");
}

// The program's own set-up puts its menu in the notification area with the Windows
// wording of the start-at-login entry.
TEST(ProgramTrayTest, MenuOffersStartWithWindows) {
  FakeNotificationArea area;
  ASSERT_TRUE(area.present());
  AppConfig settings;
  settings.start_with_windows = true;
  auto state = std::make_shared<AppState>(make_wasapi_host(), settings.clone());
  SetupSteps steps = SetupSteps::program();
  steps.spawn_watcher = [](AppHandle&) {};  // it would outlive this test's shell
  AppBuilder builder;
  builder.manage(state);
  // The set-up handler needs the shell, which does not exist until the builder has been handed
  // over. It captures this pointer by reference, and the pointer is filled in between create() and
  // run(), which calls the handler.
  Shell* running = nullptr;
  std::wstring entry_text;
  builder.setup([&](AppHandle& app) -> std::expected<void, std::string> {
    auto set_up = setup_app(app, SetupInputs{settings.clone(), state, true, false}, steps);
    if (!set_up) return set_up;
    // Read inside the handler, where the shell is running and setup_app has just built the menu.
    // The exit requested next ends the loop without any user input.
    entry_text = running->tray_win32().menu_text_of("main", "start_with_windows");
    app.exit(0);
    return {};
  });
  auto shell = Shell::create(std::move(builder), {});
  running = shell.get();
  auto ran = shell->run();
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(entry_text, L"Start with Windows");
}

// The program itself: it starts, brings the Run key in line with its default settings,
// puts its icon in the notification area and keeps running there.
TEST(ProgramTest, StartsAndRunsFromTheNotificationArea) {
  // Three steps up from the test program lead to the build folder: b\tests\windows\t.exe gives
  // b\src\quellora-voxhaven.exe.
  const std::filesystem::path exe =
      std::filesystem::path(testing::own_executable()).parent_path().parent_path().parent_path() /
      "src" / "quellora-voxhaven.exe";
  ASSERT_TRUE(std::filesystem::exists(exe)) << exe.string();
  const std::wstring run_key(kRunKeyPath), value(kRunValueName);
  // Removes a value left from an earlier run, so that one found below was written by this start.
  // The result is ignored because the value may not exist.
  RegDeleteKeyValueW(HKEY_CURRENT_USER, run_key.c_str(), value.c_str());

  // The quotes keep a path with spaces in one argument. The string is not const because
  // CreateProcessW may write to its command line.
  std::wstring line = L"\"" + exe.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &info));
  // Still running after set-up: a failed set-up ends the program at once.
  const DWORD waited = WaitForSingleObject(info.hProcess, 4000);
  // Here the timeout is the passing result. From this point on the checks are EXPECT, so that a
  // failure still reaches the clean-up below.
  EXPECT_EQ(waited, static_cast<DWORD>(WAIT_TIMEOUT)) << "the program ended during start-up";
  wchar_t data[1024];
  // The size is in bytes, not characters. RRF_RT_REG_SZ accepts only a string value, and
  // RegGetValueW makes sure that it ends in a NUL.
  DWORD bytes = sizeof data;
  const LSTATUS read = RegGetValueW(HKEY_CURRENT_USER, run_key.c_str(), value.c_str(),
                                    RRF_RT_REG_SZ, nullptr, data, &bytes);
  EXPECT_EQ(read, ERROR_SUCCESS);
  if (read == ERROR_SUCCESS) {
    EXPECT_EQ(std::wstring(data), L"\"" + exe.wstring() + L"\"");
  }
  TerminateProcess(info.hProcess, 0);
  // Termination is asynchronous. Waiting for it ensures that the program cannot write the Run
  // value again after it is deleted below.
  WaitForSingleObject(info.hProcess, 5000);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  RegDeleteKeyValueW(HKEY_CURRENT_USER, run_key.c_str(), value.c_str());
}

// Gives an empty string when the file is missing or empty, so it can be polled while another
// process is still writing.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each search resumes one character after the last match, so overlapping matches count: "aa"
// occurs twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The tray's Quit, ten times, while the engine routes in the sandbox and with each
// exiting process held after wWinMain has returned (the program's exit-hold hook):
// exit code 0 and no crash report every time. The times are printed, not asserted.
TEST(ProgramTest, QuitsCleanlyWhileRoutingEveryTime) {
  const std::filesystem::path exe =
      std::filesystem::path(testing::own_executable()).parent_path().parent_path().parent_path() /
      "src" / "quellora-voxhaven.exe";
  ASSERT_TRUE(std::filesystem::exists(exe)) << exe.string();
  auto host = make_wasapi_host();
  // A failed listing becomes an empty list, which shows up below as an empty device id.
  const auto inputs = audio::list_input_devices(*host).value_or(std::vector<audio::DeviceInfo>{});
  const auto outputs = audio::list_output_devices(*host).value_or(std::vector<audio::DeviceInfo>{});
  auto id_of = [](const std::vector<audio::DeviceInfo>& devices, std::string_view name) {
    // Takes the first device whose name contains the text, as the system may add words around it.
    for (const auto& d : devices)
      if (d.name.find(name) != std::string::npos) return d.id;
    return std::string();
  };
  AppConfig settings;
  settings.engine.priority_input_id = id_of(inputs, "Headset Microphone");
  settings.engine.secondary_input_id = id_of(inputs, "Desk Microphone");
  settings.engine.output_id = id_of(outputs, "CABLE Input");
  ASSERT_FALSE(settings.engine.priority_input_id.empty());
  ASSERT_FALSE(settings.engine.output_id.empty());
  // The engine must start without a click, as the test only ever sends Quit. The settings are
  // saved before the launch so that the new process finds them.
  settings.auto_start_engine = true;
  settings.start_minimized = true;
  settings.start_with_windows = false;
  ASSERT_TRUE(save_config(settings));
  // The menu's command ids in order from 4097: status line, show, start/stop, one per
  // input device in each microphone submenu, one per output, start at login, refresh,
  // quit.
  const UINT quit = 4097 + 5 + 2 * static_cast<UINT>(std::max<std::size_t>(inputs.size(), 1)) +
                    static_cast<UINT>(std::max<std::size_t>(outputs.size(), 1));
  const auto reports = *paths::data_dir() / "crash-reports";
  const auto log = std::filesystem::temp_directory_path() / "voxhaven-quit.log";
  // Child processes inherit this variable, because CreateProcessW is given no environment of its
  // own. It is removed after the loop so that programs started later are not held.
  SetEnvironmentVariableW(L"VOXHAVEN_TEST_EXIT_HOLD_MS", L"2000");

  // Other tests of this prefix may have left reports of their own.
  auto report_count = [&] {
    // With an error code a missing folder counts as zero reports instead of throwing.
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(reports, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  };
  std::vector<long long> quit_ms, exit_ms;
  for (int i = 0; i < 10; ++i) {
    const std::size_t reports_before = report_count();
    // Two things are needed for the program to write to the log: a handle marked inheritable here,
    // and TRUE for handle inheritance in CreateProcessW.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // CREATE_ALWAYS empties the log each round, so the markers searched for below belong to this
    // run. Sharing lets the test read while the program writes.
    HANDLE err =
        CreateFileW(log.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(err, INVALID_HANDLE_VALUE);
    std::wstring line = L"\"" + exe.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = err;
    startup.hStdError = err;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &startup, &info));
    CloseHandle(err);
    const bool routing = testing::eventually(
        [&] {
          const std::string text = read_file(log);
          // Routing means one output and two microphones connected. The wait also stops when the
          // process ends, so a program that died early does not cost the full minute; whether it
          // is alive is therefore tested separately below.
          return (count(text, "Output: connected") >= 1 && count(text, "mic: connected") >= 2) ||
                 WaitForSingleObject(info.hProcess, 0) == WAIT_OBJECT_0;
        },
        60s);
    HWND events = FindWindowW(L"QuelloraVoxhavenEvents", nullptr);
    const bool alive = WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT;
    EXPECT_TRUE(routing && alive && events) << "quit " << i << ": not routing\n" << read_file(log);
    const auto asked = std::chrono::steady_clock::now();
    // Posted, not sent, so the test does not wait on the other process. With two inputs and one
    // output the number is 4097 + 5 + 2 * 2 + 1 = 4107; an empty device list counts as one entry.
    if (events) PostMessageW(events, WM_COMMAND, MAKEWPARAM(quit, 0), 0);
    std::chrono::steady_clock::time_point main_returned{};
    const bool ended = testing::eventually(
        [&] {
          // A default time point means that the marker has not been seen yet. Only the first
          // sighting is kept, so later polls do not move the time.
          if (main_returned == std::chrono::steady_clock::time_point{} &&
              read_file(log).find("exit-hold: main has returned") != std::string::npos)
            main_returned = std::chrono::steady_clock::now();
          return WaitForSingleObject(info.hProcess, 0) == WAIT_OBJECT_0;
        },
        60s);
    const auto exited = std::chrono::steady_clock::now();
    // Starts as STILL_ACTIVE, not zero, so that a failed query cannot pass for a clean exit.
    DWORD code = 259;
    GetExitCodeProcess(info.hProcess, &code);
    // The exit code has been read already, so the 1 given here does not replace it. A hung program
    // is ended and its handles closed before the ASSERT below can leave the test.
    if (!ended) TerminateProcess(info.hProcess, 1);
    WaitForSingleObject(info.hProcess, 5000);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    const std::string text = read_file(log);
    ASSERT_TRUE(ended) << "quit " << i << " did not end the program\n" << text;
    EXPECT_EQ(code, 0u) << "quit " << i << "\n" << text;
    EXPECT_EQ(report_count(), reports_before) << "quit " << i << " left a crash report\n" << text;
    EXPECT_EQ(text.find("Crash report"), std::string::npos) << text;
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    // If the marker was never seen, the end of the process stands in for it, and both times of
    // this round are the same.
    const auto until =
        main_returned == std::chrono::steady_clock::time_point{} ? exited : main_returned;
    quit_ms.push_back(duration_cast<milliseconds>(until - asked).count());
    exit_ms.push_back(duration_cast<milliseconds>(exited - asked).count());
    std::printf("quit %d: exit code %lu, main returned after %lld ms\n", i,
                static_cast<unsigned long>(code), quit_ms.back());
    std::fflush(stdout);
    // Failed EXPECTs do not leave the loop by themselves. Stopping here keeps one broken quit from
    // being repeated in the remaining rounds.
    if (::testing::Test::HasFailure()) break;
  }
  SetEnvironmentVariableW(L"VOXHAVEN_TEST_EXIT_HOLD_MS", nullptr);
  // Sorts a copy, leaving the times in the order of the quits. With ten entries the median printed
  // is sorted[5], the upper of the two middle values.
  std::vector<long long> sorted = quit_ms;
  std::sort(sorted.begin(), sorted.end());
  if (!sorted.empty())
    std::printf(
        "tray Quit under Wine: %zu quits; until wWinMain returned: median %lld ms, max %lld ms; "
        "until the process ended (with the 2000 ms hold): max %lld ms\n",
        sorted.size(), sorted[sorted.size() / 2], sorted.back(),
        *std::max_element(exit_ms.begin(), exit_ms.end()));
}

}  // namespace
}  // namespace voxhaven::platform::win
