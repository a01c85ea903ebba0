/*
 * Holds the update prompts in both languages, together with the process-wide message-box hook and
 * language choice, and turns a prompt id into a message shown to the user. One State, created on
 * first use and guarded by its mutex, stores the hook and an optional language override.
 * showPrompt resolves the language, builds the MessageBox from the table, and calls the hook
 * copied out of State, or the default answer when no hook is set.
 */
#include "scopecore/firmware/prompts.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "scopecore/log/log.h"

namespace scopecore::firmware {

namespace {

// One row of the string table, found by id and never changed at run time.
struct Prompt {
    int id;
    const char* english;
    const char* russian;
};

// The Russian texts keep the trailing spaces before line ends of the
// original string table: they are matched literally.
constexpr Prompt kPrompts[] = {
    {kPromptReupdate,
     "Unable to continue.\r\n\r\nThe connected device is in the boot-loading mode.\r\nIt may be "
     "caused by incorrect firmware update.\r\nWould you like to re-update now?",
     "Дальнейшая работа невозможна. \r\n\r\nОбнаруженное устройство находится в режиме "
     "загрузчика. \r\nСкорее всего, предыдущая прошивка была загружена некорректно. "
     "\r\nПроизвести обновление?"},
    {kPromptUpdate,
     "Unable to continue. \r\nThe connected device needs to update the firmware.\r\nWould you "
     "like to update now?",
     "Дальнейшая работа невозможна. \r\nОбнаруженное устройство нуждается в обновлении "
     "прошивки. \r\nПроизвести обновление?"},
    {kPromptTakesTime,
     "The update process may take 30-40 seconds.\r\nPlease close your applications,\r\nclick OK "
     "and wait for the confirmation message.\r\n\r\nClick Confirm if the operation system asks "
     "to install the driver.",
     "Обновление прошивки займет 30-40 секунд. \r\nПожалуйста, закройте все ресурсоемкие "
     "приложения, \r\nнажмите OK и дождитесь появления окна, информирующего \r\nо завершения "
     "операции обновления. \r\n\r\nОперационная система может выдать запрос на установку "
     "драйвера - \r\nна него нужно согласиться."},
    {kPromptUpdateError,
     "Firmware update error. Possible causes:\r\n - the device driver was not installed;\r\n – "
     "data transferring error;\r\n\r\n.Please reconnect the device and restart the application.",
     "Ошибка обновления прошивки. Возможные причины:\r\n - не был установлен драйвер "
     "устройства;\r\n - ошибка обмена данными.\r\n\r\nПожалуйста, переподключите оборудование и "
     "перезапустите ПО."},
    {kPromptUpdated, "Update succeed.", "Обновление успешно завершено."},
    {kCaptionError, "Error", "Ошибка"},
    {kCaptionUpdate, "Update", "Обновление прошивки"},
};

// An empty language means promptLanguage asks the environment again on every call, so changes to
// the locale variables still count.
struct State {
    std::mutex mutex;
    MessageBoxHook hook;
    std::optional<Language> language;
};

State& state() {
    // A function-local static is built on first use, so the mutex and hook are ready even when
    // called during another object's static initialisation.
    static State s;
    return s;
}

Language languageFromEnvironment() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        // The first variable that is set and non-empty decides alone. LC_ALL unset, LC_MESSAGES
        // "C" and LANG "ru_RU.UTF-8" give English, because LC_MESSAGES is reached first.
        return std::strncmp(value, "ru", 2) == 0 ? Language::Russian : Language::English;
    }
    return Language::English;
}

bool defaultAnswer(const MessageBox& box) {
    // A notice needs no answer: it returns true without reading the variable or logging.
    if (!box.yesNo) return true;
    const char* answer = std::getenv("SCOPE_FIRMWARE_ANSWER");
    // Only the exact lower-case text "yes" agrees; "YES", "y" or "1" all answer no.
    const bool yes = answer && std::strcmp(answer, "yes") == 0;
    log().Warning("Firmware: No one answers the update question; SCOPE_FIRMWARE_ANSWER answers %s",
                  yes ? "yes" : "no");
    return yes;
}

}  // namespace

std::string promptText(int id, Language language) {
    for (const auto& p : kPrompts)
        if (p.id == id) return language == Language::Russian ? p.russian : p.english;
    return {};
}

Language promptLanguage() {
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        // The lock is released before the environment is read, so setPromptLanguage is never kept
        // waiting on getenv.
        if (state().language) return *state().language;
    }
    return languageFromEnvironment();
}

void setPromptLanguage(Language language) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().language = language;
}

void resetPromptLanguage() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().language.reset();
}

void setMessageBoxHook(MessageBoxHook hook) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().hook = std::move(hook);
}

bool showPrompt(int textId, int captionId, bool yesNo) {
    const Language language = promptLanguage();
    MessageBox box{promptText(textId, language), promptText(captionId, language), yesNo};
    MessageBoxHook hook;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        // A copy of the hook is taken under the lock, so a concurrent setMessageBoxHook cannot
        // replace or destroy the function while it runs.
        hook = state().hook;
    }
    // Called outside the lock: the hook may take as long as the user does.
    return hook ? hook(box) : defaultAnswer(box);
}

}  // namespace scopecore::firmware
