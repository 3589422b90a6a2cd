#include "windows/MessageDialog.h"

QMessageDialog::QMessageDialog(QLocalData* localData, QRuntimeData* runtimeData, QWidget* parent)
    : QWebDialog(localData, runtimeData, parent)
{
}

void QMessageDialog::DoShow()
{
    show();
}
