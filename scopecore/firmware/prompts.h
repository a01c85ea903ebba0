// The questions and notices of a firmware update, in English and Russian,
// and the one hook through which they reach the user.
//
// ScopeCore has no user interface of its own: a program (or a test) installs
// a message-box hook that shows the box and returns the answer. Without one,
// a yes/no question is answered from $SCOPE_FIRMWARE_ANSWER ("yes" or "no";
// anything else, or unset, is "no": a device is never reprogrammed without
// someone agreeing), and notices are only logged.
#pragma once

#include <functional>
#include <string>

namespace scopecore::firmware {

enum class Language { English, Russian };

// Text ids of the library's string table.
enum PromptId : int {
    kPromptReupdate = 101,     // the device is in its bootloader: re-update?
    kPromptUpdate = 102,       // the device needs new firmware: update?
    kPromptTakesTime = 103,    // the update takes 30-40 seconds
    kPromptUpdateError = 104,  // the update failed
    kPromptUpdated = 105,      // the update succeeded
    kCaptionError = 106,
    kCaptionUpdate = 107,
};

// The text of `id` in `language`; empty for an unknown id.
std::string promptText(int id, Language language);

// The language of the prompts: the one set last, otherwise Russian when
// LC_ALL, LC_MESSAGES or LANG (the first one set) starts with "ru".
Language promptLanguage();
void setPromptLanguage(Language language);
void resetPromptLanguage();

struct MessageBox {
    std::string text;
    std::string caption;
    bool yesNo = false;  // a question (Yes/No) rather than a notice (OK)
};
// Returns true for "Yes" (or "OK").
using MessageBoxHook = std::function<bool(const MessageBox&)>;

// Installs `hook` for the whole process; an empty hook restores the default.
void setMessageBoxHook(MessageBoxHook hook);

// Shows prompt `textId` with caption `captionId` in the current language.
bool showPrompt(int textId, int captionId, bool yesNo);

}  // namespace scopecore::firmware
