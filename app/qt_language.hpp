// Qt's own texts in the window's language.
#pragma once

namespace kivora::app {

// Makes Qt's own texts (standard buttons such as OK and Cancel, the folder
// chooser) follow `i18n::current`: loads Qt's translation for it from the
// system's Qt translations folder, or drops the one loaded for English.
// Cheap when the language has not changed since the last call. Returns whether
// Qt's texts are now in the current language (always true for English).
bool follow_language();

}  // namespace kivora::app
