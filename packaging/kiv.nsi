; kiv's installer for Windows: for the person running it, with no
; administrator rights. It puts kiv.exe, kivw.exe (the watch's windowless
; launcher), README.txt and LICENSE.txt in %LOCALAPPDATA%\Programs\kiv,
; that folder on the person's PATH, and offers to start the watch at each
; logon (kiv service on). The uninstaller stops the watch (letting the
; pull under way finish), takes its Run value and the PATH entry away, and
; removes what the installer put there.
; Built by packaging/installer.cmake:
;   makensis -DVERSION=... -DFILES=folder -DOUTFILE=path packaging/kiv.nsi

; A 64-bit installer for a 64-bit program: it runs where kiv.exe runs,
; 64-bit Wine included, which runs no 32-bit program.
Target amd64-unicode
ManifestDPIAware true
; Per user: HKCU and the person's own folders only.
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include StrFunc.nsh
!include WinMessages.nsh

; StrFunc's functions, declared for the installer and the uninstaller.
${StrStr}
${UnStrRep}

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\kiv"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Name "kiv ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\kiv"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

Page components
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; NSIS strings hold at most NSIS_MAX_STRLEN characters: a PATH longer than
; that would come back cut short, so such a PATH is left as it is.
!define /math PATH_ROOM ${NSIS_MAX_STRLEN} - 520

Section "kiv" SectionKiv
    SectionIn RO
    SetOutPath "$INSTDIR"
    File "${FILES}\kiv.exe"
    File "${FILES}\kivw.exe"
    File "${FILES}\README.txt"
    File "${FILES}\LICENSE.txt"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "kiv"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "kiv developers"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1

    ; The folder once on the person's PATH, compared between semicolons.
    ReadRegStr $0 HKCU "Environment" "Path"
    StrLen $1 $0
    ${If} $1 > ${PATH_ROOM}
        DetailPrint "Your PATH is too long to change here: add $INSTDIR to it yourself."
    ${Else}
        ${StrStr} $2 ";$0;" ";$INSTDIR;"
        ${If} $2 == ""
            ${If} $0 == ""
                StrCpy $0 "$INSTDIR"
            ${Else}
                StrCpy $3 $0 1 -1
                ${If} $3 == ";"
                    StrCpy $0 "$0$INSTDIR"
                ${Else}
                    StrCpy $0 "$0;$INSTDIR"
                ${EndIf}
            ${EndIf}
            WriteRegExpandStr HKCU "Environment" "Path" $0
            ; Explorer, and every program it starts from now on, reads it anew.
            SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
        ${EndIf}
    ${EndIf}
SectionEnd

Section "Keep my worktrees in step from each logon (kiv service on)" SectionService
    nsExec::ExecToLog '"$INSTDIR\kiv.exe" service on'
    Pop $0
    ${If} $0 != 0
        DetailPrint "kiv service on did not succeed ($0): run it yourself to see why."
    ${EndIf}
SectionEnd

Section "Uninstall"
    ; Stops the watch and removes its Run value; a Run value of this
    ; install left by a kiv.exe that could not run goes too. kivw.exe sets
    ; the watch's own stop event, so the pull under way finishes.
    nsExec::ExecToLog '"$INSTDIR\kiv.exe" service off'
    Pop $0
    ${If} $0 != 0
        ; kiv.exe could not say: kivw.exe is asked as kiv service off asks
        ; it, and its mutex waited for (a minute at most), so that its files
        ; are free to go. 0x0002 is EVENT_MODIFY_STATE, 0x00100000 SYNCHRONIZE.
        System::Call 'kernel32::OpenEventW(i 0x0002, i 0, w "Local\kiv-service-stop") p .r4'
        ${If} $4 != 0
            System::Call 'kernel32::SetEvent(p r4)'
            System::Call 'kernel32::CloseHandle(p r4)'
        ${EndIf}
        System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "Local\kiv-service-running") p .r4'
        ${If} $4 != 0
            System::Call 'kernel32::WaitForSingleObject(p r4, i 60000)'
            System::Call 'kernel32::ReleaseMutex(p r4)'
            System::Call 'kernel32::CloseHandle(p r4)'
        ${EndIf}
    ${EndIf}
    ReadRegStr $1 HKCU "${RUN_KEY}" "kiv"
    StrLen $2 '"$INSTDIR\kivw.exe"'
    StrCpy $3 $1 $2
    ${If} $3 == '"$INSTDIR\kivw.exe"'
        DeleteRegValue HKCU "${RUN_KEY}" "kiv"
    ${EndIf}

    ReadRegStr $0 HKCU "Environment" "Path"
    StrLen $1 $0
    ${If} $1 <= ${PATH_ROOM}
    ${AndIf} $0 != ""
        ${UnStrRep} $2 ";$0;" ";$INSTDIR;" ";"
        ; The two semicolons put around it for the comparison go again.
        StrCpy $2 $2 "" 1
        StrCpy $2 $2 -1
        ${If} $2 != $0
            ${If} $2 == ""
                DeleteRegValue HKCU "Environment" "Path"
            ${Else}
                WriteRegExpandStr HKCU "Environment" "Path" $2
            ${EndIf}
            SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
        ${EndIf}
    ${EndIf}

    Delete "$INSTDIR\kiv.exe"
    Delete "$INSTDIR\kivw.exe"
    Delete "$INSTDIR\README.txt"
    Delete "$INSTDIR\LICENSE.txt"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    ; The watch's log; kiv's settings beside it are the person's records,
    ; kept for a later install.
    Delete "$LOCALAPPDATA\kiv\watch.log"
    Delete "$LOCALAPPDATA\kiv\watch.log.old"
    RMDir "$LOCALAPPDATA\kiv"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
