<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>QMainFrame</name>
    <message>
        <source>Show</source>
        <translation>Display homepage</translation>
    </message>
    <message>
        <source>Hide</source>
        <translation>Hide homepage</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>Save</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>Open Directory</source>
        <translation>Open Directory</translation>
    </message>
    <message>
        <source>Config Files (*.jpg)</source>
        <translation>Config Files (*.jpg)</translation>
    </message>
</context>
<context>
    <name>QClientHost</name>
    <message>
        <source>Prompt</source>
        <translation>Prompt</translation>
    </message>
    <message>
        <source>Network is not good, please check network!</source>
        <translation>Network is not good, please check network!</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>ExitDlg</name>
    <message>
        <source>ExitDlg</source>
        <translation>ExitDlg</translation>
    </message>
    <message>
        <source>Prompt</source>
        <translation>Prompt</translation>
    </message>
    <message>
        <source>Min to system tray</source>
        <translation>Min to system tray</translation>
    </message>
    <message>
        <source>Close quillnet client</source>
        <translation>Close quillnet client</translation>
    </message>
    <message>
        <source>No prompt</source>
        <translation>No prompt</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>PwdModifyPromptDlg</name>
    <message>
        <source>PwdModifyPromptDlg</source>
        <translation>PwdModifyPromptDlg</translation>
    </message>
    <message>
        <source>Prompt</source>
        <translation>Prompt</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
</context>
</TS>
