#include "windows/TipDlg.h"

QTipDlg::QTipDlg(QLocalData* localData, QRuntimeData* runtimeData, QWidget* parent)
    : QWebDialog(localData, runtimeData, parent)
{
}

void QTipDlg::DoShow()
{
    show();
}
