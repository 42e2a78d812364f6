/*
 * Tests the two language text tables and the helpers that choose between them: parseLang takes
 * only an exact two-letter code, and textFor returns the English table for English and the Spanish
 * table for every other value. The static_asserts pin Text to a flat run of 45 pointers, so
 * field() can read members by position and the loops can check every field. Each field must be
 * non-empty, strict UTF-8, one line and without edge blanks. Spot checks pin exact texts, the
 * shared placeholder pointer and the positions of the last fields.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ui/text_tables.h"

namespace {

// The 43 texts of the first version, then the label of the consent page's
// scroll hint and the body of a scan whose findings were not all accepted.
constexpr size_t fieldCount = 45;
// If a member is added without raising fieldCount, the build fails here instead of field() reading
// the wrong bytes.
static_assert(sizeof(Text) == fieldCount * sizeof(const char*), "Text is 45 text pointers");
// The TextFor test casts a number to Lang, so these enumerator values are pinned.
static_assert(static_cast<int>(Lang::spanish) == 0 && static_cast<int>(Lang::english) == 1, "Lang values");
static_assert(sizeof(Lang) == 4, "Lang is stored in 32 bits");

// The fields by position, in declaration order.
const char* field(const Text& t, size_t index) {
  // memcpy copies the struct's bytes into a pointer array and avoids a reinterpret_cast; index
  // must be below fieldCount, and nothing checks it.
  const char* fields[fieldCount];
  std::memcpy(fields, &t, sizeof fields);
  return fields[index];
}

// rfind starting at position 0 can only match at the front, so this is a prefix test; text must
// not be null.
bool startsWith(const char* text, const std::string& prefix) { return std::string(text).rfind(prefix, 0) == 0; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    size_t length;
    unsigned long cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      // cp starts with the lead byte's payload bits and each continuation byte appends 6 more; C2
      // 80 gives 0x02 << 6 | 0x00 = 0x80.
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut short by the end of the string fails rather than reading past it.
    if (i + length > s.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Rejects three- and four-byte overlong forms, for example E0 80 80 decodes to 0, below 0x800,
    // and anything past 0x10FFFF.
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += length;
  }
  return true;
}

TEST(ParseLang, AcceptsExactlyEsAndEn) {
  EXPECT_EQ(parseLang("es"), Lang::spanish);
  EXPECT_EQ(parseLang("en"), Lang::english);
  for (const char* rejected : {"", "e", "ES", "En", "es-ES", "spa", " es", "en ", "de"}) {
    EXPECT_FALSE(parseLang(rejected).has_value()) << '"' << rejected << '"';
  }
  // A trailing NUL must still fail, so parseLang has to compare the full length and not stop at
  // the first NUL.
  EXPECT_FALSE(parseLang(std::string("es\0", 3)).has_value());
  EXPECT_FALSE(parseLang(std::string("e\0", 2)).has_value());
}

TEST(TextFor, PicksEnglishOnlyForEnglish) {
  // Comparing addresses shows textFor hands back the global tables themselves.
  EXPECT_EQ(&textFor(Lang::english), &englishText);
  EXPECT_EQ(&textFor(Lang::spanish), &spanishText);
  // A value outside the enum still yields the Spanish table.
  EXPECT_EQ(&textFor(static_cast<Lang>(7)), &spanishText);
  EXPECT_STREQ(textFor(Lang::english).acceptTerms,
               "By running this software you accept the terms and conditions.");
  EXPECT_STREQ(textFor(Lang::spanish).acceptTerms,
               "Al ejecutar este software aceptas los t\xC3\xA9rminos y condiciones.");
}

TEST(TextTables, EveryFieldIsAPlainValidUtf8Text) {
  for (const Text* table : {&englishText, &spanishText}) {
    // Used only to label failure messages.
    const char* language = table == &englishText ? "english" : "spanish";
    for (size_t i = 0; i < fieldCount; ++i) {
      const char* p = field(*table, i);
      ASSERT_NE(p, nullptr) << language << " field " << i;
      const std::string s = p;
      EXPECT_FALSE(s.empty()) << language << " field " << i;
      EXPECT_TRUE(isValidUtf8(s)) << language << " field " << i;
      EXPECT_EQ(s.find('\n'), std::string::npos) << language << " field " << i;
      EXPECT_NE(s.front(), ' ') << language << " field " << i;
      EXPECT_NE(s.back(), ' ') << language << " field " << i;
    }
    // Fields 2 to 11 name a kind of data, then " — ", then what is read.
    for (size_t i = 2; i <= 11; ++i) {
      const std::string s = field(*table, i);
      const size_t dash = s.find(" \xE2\x80\x94 ");
      EXPECT_NE(dash, std::string::npos) << language << " field " << i;
      // A dash at position 0 would mean an empty name before the separator.
      EXPECT_GT(dash, 0u) << language << " field " << i;
    }
  }
}

TEST(TextTables, SharesTheCodePlaceholder) {
  // Pointer equality: both tables hold the same literal, not just equal text.
  EXPECT_EQ(englishText.codePlaceholder, spanishText.codePlaceholder);
  EXPECT_STREQ(englishText.codePlaceholder, "DRVK-XXXX-XXXX");
  // Ties the placeholder to position 16 in the layout.
  EXPECT_EQ(field(englishText, 16), englishText.codePlaceholder);
}

TEST(TextTables, SpotChecksExactTexts) {
  EXPECT_STREQ(englishText.learnMore, "Want to run screenshares like this? Learn more at");
  EXPECT_STREQ(spanishText.learnMore, "\xC2\xBFQuieres hacer screenshares como este? Conoce m\xC3\xA1s en");
  EXPECT_STREQ(englishText.readsProcesses, "running processes \xE2\x80\x94 name, path and start time");
  EXPECT_STREQ(spanishText.sessionCodeLabel, "c\xC3\xB3" "digo de sesi\xC3\xB3n");
  EXPECT_STREQ(englishText.rulesExpired,
               "The detection rules have expired. Check your computer's date and time, or ask staff to check.");
  EXPECT_STREQ(spanishText.rulesExpired,
               "Las reglas de detecci\xC3\xB3n han caducado. Revisa la fecha y hora de tu equipo o pide al "
               "staff que lo revise.");
  EXPECT_STREQ(englishText.scrollLabel, "scroll");
  EXPECT_STREQ(spanishText.scrollLabel, "desplazar");
  // Confirms position 43 is scrollLabel, matching the order given for fieldCount.
  EXPECT_EQ(field(spanishText, 43), spanishText.scrollLabel);
  EXPECT_STREQ(englishText.scanUnsentBody,
               "Some results could not be sent. The staff have been told that the results are incomplete.");
  EXPECT_STREQ(spanishText.scanUnsentBody,
               "Algunos resultados no se pudieron enviar. Se avis\xC3\xB3 al staff de que los resultados est\xC3\xA1n "
               "incompletos.");
  // Confirms position 44, the last one, is scanUnsentBody.
  EXPECT_EQ(field(englishText, 44), englishText.scanUnsentBody);
  EXPECT_STREQ(englishText.sessionClosedBody, "The staff ended the session.");
  EXPECT_STREQ(spanishText.sessionClosedBody, "El staff finaliz\xC3\xB3 la sesi\xC3\xB3n.");
  EXPECT_STREQ(englishText.elapsedLabel, "elapsed");
  EXPECT_STREQ(spanishText.elapsedLabel, "tiempo");

  // Field 9 holds one real backslash and a literal %TEMP%.
  for (const Text* table : {&englishText, &spanishText}) {
    const std::string temp = table->readsTempFolders;
    EXPECT_NE(temp.find("%TEMP%"), std::string::npos);
    // The source escape must yield the literal text Windows\Temp; in the message.
    EXPECT_NE(temp.find("Windows\\Temp;"), std::string::npos) << temp;
    // No doubled backslash means no escape was written twice.
    EXPECT_EQ(temp.find("\\\\"), std::string::npos) << temp;
    EXPECT_NE(std::string(table->readsRecycleBin).find("$I "), std::string::npos);
  }
  EXPECT_TRUE(startsWith(englishText.readsTempFolders, "temporary folders \xE2\x80\x94 names"));
  EXPECT_TRUE(startsWith(spanishText.readsTempFolders, "carpetas temporales \xE2\x80\x94 nombres"));
}

}  // namespace
