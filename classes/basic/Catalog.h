#pragma once
// The message catalogue "vlex.cat" (texts of user-visible messages by set and
// number, with the built-in English text as default) and the locale strings
// that command programs are asked for.

// Locale from the environment, the catalogue opened through the locale's
// lookup, standard output and standard error line-buffered. Called first.
void InitVorleNLS();
void CleanupVorleNLS();

// Reads one conversion of a format language: p points just past a '%'.
// Writes into sig (room for FormatSigSize characters) what the conversion
// takes from the arguments, empty when it takes nothing, and returns where
// the text goes on after it.
constexpr int FormatSigSize = 16;
using FormatConversionReader = const char* (*)(const char* p, char* sig);
// The C library's formatter: every argument by its type as passed.
const char* printfConversion(const char* p, char* sig);

// Whether text, used as a format, takes the same arguments in the same order
// as reference does, read by the same formatter.
bool formatTakesSameArguments(const char* text, const char* reference,
                              FormatConversionReader read = printfConversion);

// The catalogue's text, or defaultText when the catalogue or the message is
// missing, or when the text would take other arguments than defaultText as
// a format of read's language: a catalogue's text is used as a format, and
// one with other conversions would read arguments that were never passed.
// Leaves errno as it was; safe from any thread.
const char* CatGets(int set, int number, const char* defaultText,
                    FormatConversionReader read = printfConversion);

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
