#include "windows/UserInfoDlg.h"

UserInfoDlg::UserInfoDlg(QLocalData* localData, QRuntimeData* runtimeData, QWidget* parent)
    : QWebDialog(localData, runtimeData, parent)
{
}

void UserInfoDlg::DoShow()
{
    show();
}
