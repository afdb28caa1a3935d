#pragma once
// The message catalogue "vlex.cat" (texts of user-visible messages by set and
// number, with the built-in English text as default) and the locale strings
// that command programs are asked for.

// Locale from the environment, the catalogue opened through the locale's
// lookup, standard output and standard error line-buffered. Called first.
void InitVorleNLS();
void CleanupVorleNLS();

// The catalogue's text, or defaultText when the catalogue or the message is
// missing. Leaves errno as it was; safe from any thread.
const char* CatGets(int set, int number, const char* defaultText);

// Host item numbers of the yes and no strings.
constexpr int LINUX_YESSTR = 0x50002;
constexpr int LINUX_NOSTR = 0x50003;
// The same items in Ulmo numbering, as they travel to command programs.
constexpr int ULMO_YESSTR = 46;
constexpr int ULMO_NOSTR = 47;

// The locale's item; "yes" and "no" where the locale has no yes or no string.
const char* new_nl_langinfo(int item);

int LinuxToUlmoNlsVal(int item);
int UlmoToLinuxNlsVal(int item);
