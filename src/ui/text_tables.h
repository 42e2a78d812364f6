// The texts the player sees, in English and Spanish, in one fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct Text {
  const char* acceptTerms;  // 0
  const char* whatThisReads;  // 1
  const char* readsProcesses;  // 2
  const char* readsRecentFiles;  // 3
  const char* readsSystemFiles;  // 4
  const char* readsMinecraftFolders;  // 5
  const char* readsJavaProcesses;  // 6
  const char* readsExecutionHistory;  // 7
  const char* readsRecycleBin;  // 8
  const char* readsTempFolders;  // 9
  const char* readsUsbHistory;  // 10
  const char* readsThisProgram;  // 11
  const char* readOnlyNote;  // 12
  const char* continueLabel;  // 13
  const char* exitLabel;  // 14
  const char* sessionCodeLabel;  // 15
  const char* codePlaceholder;  // 16
  const char* codePrompt;  // 17
  const char* checking;  // 18
  const char* codeInvalid;  // 19
  const char* stagePreparing;  // 20
  const char* stageWorking;  // 21
  const char* stageFinishing;  // 22
  const char* waitingForStaff;  // 23
  const char* elapsedLabel;  // 24
  const char* scanCompleteTitle;  // 25
  const char* scanCompleteBody;  // 26
  const char* sessionClosedTitle;  // 27
  // 28: the staff may end the session before every finding arrived (a batch
  // answered 410), so it does not say that the results were sent.
  const char* sessionClosedBody;
  const char* pressAnyKey;  // 29
  const char* canCloseWindow;  // 30
  const char* learnMore;  // 31
  const char* officialDomain;  // 32
  const char* downloadOnlyThere;  // 33
  const char* codeUsed;  // 34
  const char* codeExpired;  // 35
  const char* tooManyAttempts;  // 36
  const char* cannotConnect;  // 37
  const char* serverError;  // 38
  const char* sessionFailed;  // 39
  const char* rulesBadSignature;  // 40
  const char* rulesUnknownKey;  // 41
  const char* rulesExpired;  // 42
  const char* scrollLabel;  // 43: beside the arrow keys when the consent text scrolls
  // 44: the body under scanCompleteTitle when the session was completed but
  // not every finding was accepted.
  const char* scanUnsentBody;
};

enum class Lang : std::int32_t { spanish = 0, english = 1 };

extern const Text englishText;
extern const Text spanishText;

// englishText for english, spanishText for any other value.
const Text& textFor(Lang lang);
// Exactly "es" or "en"; anything else is empty.
std::optional<Lang> parseLang(const std::string& value);
