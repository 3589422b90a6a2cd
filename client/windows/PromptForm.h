#pragma once

class QDialog;
class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;

// The two bands the prompt dialogs share: the 40-pixel title band with its
// "label", and the 50-pixel band with "btnOK" and a 106-pixel spacer after
// it; a centred button has an expanding spacer before it too.
namespace PromptForm {

QFrame* TitleBand(QDialog* dialog, QHBoxLayout** layout, QLabel** label);
QFrame* ButtonBand(QDialog* dialog, QHBoxLayout** layout, QPushButton** ok, bool centred);

} // namespace PromptForm
