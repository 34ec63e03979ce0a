// The form on a Windows console, driven through the console's input queue.
#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "packages/client/terminal/prompt.hpp"

namespace vantorel::terminal {
namespace {

INPUT_RECORD key(bool down, WORD virtualKey, wchar_t character) {
  INPUT_RECORD record{};
  record.EventType = KEY_EVENT;
  record.Event.KeyEvent.bKeyDown = down;
  record.Event.KeyEvent.wRepeatCount = 1;
  record.Event.KeyEvent.wVirtualKeyCode = virtualKey;
  record.Event.KeyEvent.uChar.UnicodeChar = character;
  if (virtualKey == VK_MENU && down) record.Event.KeyEvent.dwControlKeyState = LEFT_ALT_PRESSED;
  return record;
}

// Characters that come with the release of the Alt key (typed as Alt+numpad,
// or pasted from outside the keyboard layout) are taken like typed ones;
// other key releases add nothing.
TEST(ConsoleFormTest, TakesCharactersDeliveredWithTheAltRelease) {
  if (GetConsoleWindow() == nullptr && !AttachConsole(ATTACH_PARENT_PROCESS)) {
    GTEST_SKIP() << "no console";
  }
  HANDLE input =
      CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(input, INVALID_HANDLE_VALUE);
  const std::vector<INPUT_RECORD> keys = {
      key(true, 'A', L'a'),           key(false, 'A', L'a'),       key(true, VK_MENU, 0),
      key(true, VK_NUMPAD2, 0),       key(false, VK_NUMPAD2, 0),   key(true, VK_NUMPAD3, 0),
      key(false, VK_NUMPAD3, 0),      key(true, VK_NUMPAD3, 0),    key(false, VK_NUMPAD3, 0),
      key(false, VK_MENU, L'\u00E9'), key(true, VK_RETURN, L'\r'),
  };
  DWORD written = 0;
  ASSERT_TRUE(WriteConsoleInputW(input, keys.data(), static_cast<DWORD>(keys.size()), &written))
      << GetLastError();
  ASSERT_EQ(written, keys.size());

  auto text = RunTextForm("Please enter your registration URL");
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, "a\xC3\xA9");
  CloseHandle(input);
}

}  // namespace
}  // namespace vantorel::terminal
