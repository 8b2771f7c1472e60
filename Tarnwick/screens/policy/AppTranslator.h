#pragma once

// The app's English texts. The screens and the feature table name their labels by key ("title_advert_setting",
// "info_ransom"); the string table compiled into the program gives each key the English a person reads. A key
// without an entry shows as itself, which is also the English of every label whose key is already a sentence.

namespace tw::app {

/// Installs the app's string table on the application (once; later calls do nothing). Call after the
/// application object exists and before the first screen is built. False when the table could not be read,
/// which is logged: the screens then show the keys.
bool installAppTranslator();

} // namespace tw::app
