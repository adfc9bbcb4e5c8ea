// The Windows shell functions under wine: the single-instance mutex, DPAPI sealing, the Run
// value and the start-up task file.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "windows/shell.h"

namespace {

TEST(SingleInstanceTest, TheSecondCallerFindsTheFirst) {
  EXPECT_FALSE(wf_windows::SingleInstance());
  EXPECT_TRUE(wf_windows::SingleInstance());
  HANDLE again = CreateMutexW(nullptr, FALSE, L"Local\\Wayfern-single-instance");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(again);
  EXPECT_FALSE(wf_windows::ComputerName().empty());
}

TEST(SealTest, RoundTripsAndRefusesDamage) {
  const std::vector<uint8_t> secret = {'{', '"', 'k', '"', ':', 0, 1, 2, 255, '}'};
  std::vector<uint8_t> sealed, opened;
  ASSERT_EQ(wf_windows::Seal(secret, sealed), "");
  EXPECT_NE(sealed, secret);
  ASSERT_EQ(wf_windows::Unseal(sealed, opened), "");
  EXPECT_EQ(opened, secret);

  EXPECT_EQ(wf_windows::Seal({}, sealed), "");
  EXPECT_TRUE(sealed.empty());
  EXPECT_EQ(wf_windows::Unseal({}, opened), "");
  EXPECT_TRUE(opened.empty());

  const std::vector<uint8_t> junk = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::string error = wf_windows::Unseal(junk, opened);
  EXPECT_EQ(error.rfind("could not open the secrets (error ", 0), 0u) << error;
  EXPECT_TRUE(opened.empty());
}

std::wstring RunValue() {
  wchar_t value[1024] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                   L"Wayfern", RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
    return L"<none>";
  }
  return value;
}

TEST(AutostartTest, RunValueHoldsTheQuotedPathAndIsRemovedWhenSwitchedOff) {
  ASSERT_EQ(wf_windows::SetRunKey("C:\\Program Files\\Way fern\\Wayfern.exe"), "");
  EXPECT_EQ(RunValue(), L"\"C:\\Program Files\\Way fern\\Wayfern.exe\" --background");
  EXPECT_EQ(wf_windows::SetAutostart(false, ""), "");
  EXPECT_EQ(RunValue(), L"<none>");
}

TEST(AutostartTest, TheTaskFileIsUtf16WithAByteOrderMarkAndDoesNotStay) {
  wchar_t folder[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, folder);
  std::wstring path = std::wstring(folder) + L"task-test.xml";
  std::string narrow(path.begin(), path.end());
  ASSERT_EQ(wf_windows::WriteTaskFile(narrow, "C:\\A&B\\W.exe"), "");
  std::ifstream in(path.c_str(), std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  in.close();
  const std::string data = bytes.str();
  ASSERT_GE(data.size(), 4u);
  EXPECT_EQ(data.substr(0, 4), std::string("\xFF\xFE<\0", 4));
  EXPECT_EQ(data.size() % 2, 0u);
  EXPECT_NE(data.find(std::string("&\0a\0m\0p\0;\0", 10)), std::string::npos);
  EXPECT_NE(data.substr(data.size() - 2), std::string("\0\0", 2)) << "no terminating zero";
  DeleteFileW(path.c_str());

  // wine reports an elevated token, so switching on goes through the task tool, which wine
  // only stubs (each run takes seconds); whatever it answers, the definition is gone afterwards.
  wf_windows::SetAutostart(true, "C:\\W.exe");
  EXPECT_EQ(GetFileAttributesW((std::wstring(folder) + L"wayfern-task.xml").c_str()),
            INVALID_FILE_ATTRIBUTES);
}

}  // namespace
