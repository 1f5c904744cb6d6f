; Setup of Kestrova Zivuzi for Windows x86-64: a per-user installation that needs no elevation, so
; that an update started by the program in passive mode never stops at an elevation prompt.
;
; Built by scripts/release: makensis -WX -DVERSION=1.5.0 -DVERSION_NUMBERS=1.5.0.0 \
;   -DAPP_EXE=... -DSERVER_EXE=... -DTRAY_IMAGES=FOLDER -DEND_RUNNING_EXE=... \
;   -DVERSION_ORDER_EXE=... -DICON=... -DOUTFILE=... [-DSIGN_COMMAND="..."] packaging/windows/zivuzi.nsi
;
; Switches, besides NSIS's own /S (silent) and /D=FOLDER (must come last):
;   /P        passive: progress only, no questions; the defaults or the earlier installation's choices
;   /R        start the installed program when done, with the arguments that follow /ARGS
;   /UPDATE   an update of an existing installation: its folder and choices are kept, and a
;             Start-menu shortcut the user removed is not made again
;   /ARGS     everything after it is handed unchanged to the program that /R starts
;   /ALLOWDOWNGRADE  install even when a newer version is installed (for support staff)
;
; Downgrades: when the installed version is newer than this setup's, the setup asks whether to
; install the older version anyway, with "No" as the default; with /S or /P it asks nothing and
; ends with exit status 3, changing nothing and ending nothing. /ALLOWDOWNGRADE skips the refusal.
;
; Exit status: 0 installed; 1 cancelled by the user; 2 failed (a file in use, or the running
; program could not be ended), nothing changed; 3 a newer version is installed, nothing changed.
;
; Files in use: before anything is replaced, every process of this user that runs from the
; installation folder (the program and its server) is ended. Each old file is then moved aside,
; and the new ones are written only when all of them could be moved; a file that stays locked
; puts back what was moved and fails the setup (a message, or exit status 2 with /S). The
; installation is thus always either the old one or the new one, never a mix.

Unicode true
Target amd64-unicode
ManifestSupportedOS all
RequestExecutionLevel user
SetCompressor /SOLID lzma
; A file that cannot be written must fail the setup, never be skipped.
AllowSkipFiles off

!macro REQUIRE name
  !ifndef ${name}
    !error "${name} is not defined; scripts/release defines it"
  !endif
!macroend
!insertmacro REQUIRE VERSION
!insertmacro REQUIRE VERSION_NUMBERS
!insertmacro REQUIRE APP_EXE
!insertmacro REQUIRE SERVER_EXE
!insertmacro REQUIRE TRAY_IMAGES
!insertmacro REQUIRE END_RUNNING_EXE
!insertmacro REQUIRE VERSION_ORDER_EXE
!insertmacro REQUIRE ICON
!insertmacro REQUIRE OUTFILE

!define PRODUCT "Kestrova Zivuzi"
!define PUBLISHER "Kestrova"
!define IDENTIFIER "com.kestrova.zivuzi"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The user's switch of the Run value (the program's Start at Sign-in, the Task Manager's Startup
; tab): the setup never writes it, so an update keeps a user's "off"; the uninstaller removes it.
!define STARTUP_APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
; Everything the setup installs, relative to the installation folder; moved aside together.
!define FILES "zivuzi.exe|hublet.exe|resources\icons\tray-dark.png|resources\icons\tray-light.png|resources\icons\tray-outlined.png|resources\icons\tray-dark-starting.png|resources\icons\tray-dark-attention.png|resources\icons\tray-dark-update.png|resources\icons\tray-light-starting.png|resources\icons\tray-light-attention.png|resources\icons\tray-light-update.png|resources\icons\tray-outlined-starting.png|resources\icons\tray-outlined-attention.png|resources\icons\tray-outlined-update.png|uninstall.exe"
; The exit status of a setup that refuses to replace a newer installed version.
!define EXIT_NEWER_INSTALLED 3

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include StrFunc.nsh
${StrLoc}

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show
BrandingText "${PRODUCT} ${VERSION}"

!ifdef SIGN_COMMAND
  ; Authenticode: the uninstaller is signed as it is written into the setup.
  !uninstfinalize '${SIGN_COMMAND} "%1"' = 0
!endif

Var Passive
Var Relaunch
Var Update
Var ProgramArgs
Var AllowDowngrade
Var Moved ; how many of FILES were moved aside so far
Var Swapping ; 1 while old files are aside and the new ones are not all written

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipChoicePage
!insertmacro MUI_PAGE_DIRECTORY
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipChoicePage
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipFinishPage
!define MUI_FINISHPAGE_RUN "$INSTDIR\zivuzi.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT} now"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION_NUMBERS}"
VIFileVersion "${VERSION_NUMBERS}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "kestrova"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Kestrova"

; ---------------------------------------------------------------------------------------------
; Ending what runs from the folder, shared by the setup and the uninstaller.

!macro END_RUNNING un
Function ${un}EndRunning
  InitPluginsDir
  File "/oname=$PLUGINSDIR\end-running.exe" "${END_RUNNING_EXE}"
  DetailPrint "Ending ${PRODUCT} and its server where they run from $INSTDIR"
  nsExec::ExecToLog '"$PLUGINSDIR\end-running.exe" "$INSTDIR"'
  Pop $0
  ${If} $0 != 0
    MessageBox MB_ICONSTOP|MB_OK "${PRODUCT} or its server is still running from $INSTDIR and could not be ended ($0). Close it and run this again." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
FunctionEnd
!macroend
!insertmacro END_RUNNING ""
!insertmacro END_RUNNING "un."

; ---------------------------------------------------------------------------------------------
; Moving the installed files aside and back.

; Calls `function` with each of FILES on the stack, in order, until it sets $1 to "stop".
!macro FOR_EACH_FILE function
  StrCpy $2 "${FILES}|"
  ${Do}
    ${StrLoc} $3 $2 "|" ">"
    ${IfThen} $3 == "" ${|} ${ExitDo} ${|}
    StrCpy $4 $2 $3
    IntOp $3 $3 + 1
    StrCpy $2 $2 "" $3
    Push $4
    Call ${function}
    ${IfThen} $1 == "stop" ${|} ${ExitDo} ${|}
  ${Loop}
!macroend

; Moves "$INSTDIR\<file>" to "<file>.old", trying for about five seconds while something else
; holds it. Sets $1 to "stop" when it stays locked.
Function MoveAside
  Pop $5
  StrCpy $1 ""
  ${IfNot} ${FileExists} "$INSTDIR\$5"
    IntOp $Moved $Moved + 1
    Return
  ${EndIf}
  Delete "$INSTDIR\$5.old"
  StrCpy $6 0
  ${Do}
    ClearErrors
    Rename "$INSTDIR\$5" "$INSTDIR\$5.old"
    ${IfNot} ${Errors}
      IntOp $Moved $Moved + 1
      Return
    ${EndIf}
    IntOp $6 $6 + 1
    ${If} $6 >= 10
      DetailPrint "In use and cannot be replaced: $INSTDIR\$5"
      StrCpy $1 "stop"
      StrCpy $7 "$INSTDIR\$5"
      Return
    ${EndIf}
    Sleep 500
  ${Loop}
FunctionEnd

; Puts "<file>.old" back in place of "<file>", for the first $Moved files.
Function PutBack
  Pop $5
  StrCpy $1 ""
  ${If} $Moved <= 0
    StrCpy $1 "stop"
    Return
  ${EndIf}
  IntOp $Moved $Moved - 1
  ${If} ${FileExists} "$INSTDIR\$5.old"
    Delete "$INSTDIR\$5"
    Rename "$INSTDIR\$5.old" "$INSTDIR\$5"
  ${EndIf}
FunctionEnd

Function DeleteMoved
  Pop $5
  StrCpy $1 ""
  Delete "$INSTDIR\$5.old"
FunctionEnd

; ---------------------------------------------------------------------------------------------
; The command line.

; Sets $Passive, $Relaunch, $Update and $ProgramArgs from the switches before /ARGS; the text after
; "/ARGS " is kept exactly as it was written.
Function ReadSwitches
  ${GetParameters} $0
  StrCpy $ProgramArgs ""
  StrCpy $1 "$0 "
  ; " /ARGS " also as the very first word.
  StrCpy $1 " $1"
  ${StrLoc} $2 $1 " /ARGS " ">"
  ${If} $2 != ""
    IntOp $3 $2 + 7
    StrCpy $ProgramArgs $1 "" $3
    StrCpy $ProgramArgs $ProgramArgs -1 ; the space added above
    StrCpy $1 $1 $2
  ${EndIf}
  ; Each word of the switches, compared whole (case does not matter, as for NSIS's own).
  StrCpy $1 "$1 "
  ${Do}
    ${StrLoc} $2 $1 " " ">"
    ${IfThen} $2 == "" ${|} ${ExitDo} ${|}
    StrCpy $3 $1 $2
    IntOp $2 $2 + 1
    StrCpy $1 $1 "" $2
    ${If} $3 == "/P"
      StrCpy $Passive 1
    ${ElseIf} $3 == "/R"
      StrCpy $Relaunch 1
    ${ElseIf} $3 == "/UPDATE"
      StrCpy $Update 1
    ${ElseIf} $3 == "/ALLOWDOWNGRADE"
      StrCpy $AllowDowngrade 1
    ${EndIf}
  ${Loop}
FunctionEnd

; ---------------------------------------------------------------------------------------------
; Downgrades.

; Ends the setup with EXIT_NEWER_INSTALLED, before anything is changed or ended, when the
; installed version is newer than this setup's and /ALLOWDOWNGRADE was not given; interactively it
; first asks, and "No" is the default. An older setup brings back every fault the newer version
; fixed. The installed version is the one our Apps entry records, for an installation whose
; program is still there.
Function RefuseDowngrade
  ${IfThen} $AllowDowngrade == 1 ${|} Return ${|}
  ClearErrors
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "DisplayVersion"
  ReadRegStr $1 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} ${Errors}
  ${OrIfNot} ${FileExists} "$1\zivuzi.exe"
    Return
  ${EndIf}
  InitPluginsDir
  File "/oname=$PLUGINSDIR\version-order.exe" "${VERSION_ORDER_EXE}"
  nsExec::Exec '"$PLUGINSDIR\version-order.exe" "$0" "${VERSION}"'
  Pop $2
  ; 2: the installed version is newer. Anything else (older, the same, not a version) goes on.
  ${IfThen} $2 != 2 ${|} Return ${|}
  ${IfNot} ${Silent}
  ${AndIf} $Passive != 1
    MessageBox MB_YESNO|MB_ICONEXCLAMATION|MB_DEFBUTTON2 "${PRODUCT} $0 is installed, which is newer than ${VERSION}, the version this setup installs. Installing ${VERSION} would replace it with an older version.$\n$\nInstall the older version ${VERSION} anyway?" /SD IDNO IDYES downgrade
  ${EndIf}
  SetErrorLevel ${EXIT_NEWER_INSTALLED}
  Quit
  downgrade:
FunctionEnd

; The finish page, with its offer to start the program, only when nothing else starts it.
Function SkipFinishPage
  ${If} $Passive == 1
  ${OrIf} $Relaunch == 1
    Abort
  ${EndIf}
FunctionEnd

; The folder and the choices are asked only in an interactive first installation or reinstallation.
Function SkipChoicePage
  ${If} $Passive == 1
  ${OrIf} $Update == 1
    Abort
  ${EndIf}
FunctionEnd

; ---------------------------------------------------------------------------------------------
; Installation.

Section "-Program" SecProgram
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  Call EndRunning

  StrCpy $Moved 0
  StrCpy $Swapping 1
  !insertmacro FOR_EACH_FILE MoveAside
  ${If} $1 == "stop"
    !insertmacro FOR_EACH_FILE PutBack
    StrCpy $Swapping 0
    MessageBox MB_ICONSTOP|MB_OK "$7 is in use by another program, so ${PRODUCT} could not be updated. Close that program and run the setup again." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}

  File "/oname=zivuzi.exe" "${APP_EXE}"
  File "/oname=hublet.exe" "${SERVER_EXE}"
  SetOutPath "$INSTDIR\resources\icons"
  ; The tray pictures for a dark taskbar, a light one, and the notifications.
  File "/oname=tray-dark.png" "${TRAY_IMAGES}/tray-dark.png"
  File "/oname=tray-light.png" "${TRAY_IMAGES}/tray-light.png"
  File "/oname=tray-outlined.png" "${TRAY_IMAGES}/tray-outlined.png"
  ; Each of them again with the mark of the server's state: starting, needing attention, an update
  ; waiting.
  File "/oname=tray-dark-starting.png" "${TRAY_IMAGES}/tray-dark-starting.png"
  File "/oname=tray-dark-attention.png" "${TRAY_IMAGES}/tray-dark-attention.png"
  File "/oname=tray-dark-update.png" "${TRAY_IMAGES}/tray-dark-update.png"
  File "/oname=tray-light-starting.png" "${TRAY_IMAGES}/tray-light-starting.png"
  File "/oname=tray-light-attention.png" "${TRAY_IMAGES}/tray-light-attention.png"
  File "/oname=tray-light-update.png" "${TRAY_IMAGES}/tray-light-update.png"
  File "/oname=tray-outlined-starting.png" "${TRAY_IMAGES}/tray-outlined-starting.png"
  File "/oname=tray-outlined-attention.png" "${TRAY_IMAGES}/tray-outlined-attention.png"
  File "/oname=tray-outlined-update.png" "${TRAY_IMAGES}/tray-outlined-update.png"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  StrCpy $Swapping 0
  !insertmacro FOR_EACH_FILE DeleteMoved

  ${If} $Update != 1
  ${OrIf} ${FileExists} "${SHORTCUT}"
    CreateShortcut "${SHORTCUT}" "$INSTDIR\zivuzi.exe" "" "$INSTDIR\zivuzi.exe" 0
  ${EndIf}

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\zivuzi.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Start ${PRODUCT} when I sign in" SecStartAtSignIn
  WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\zivuzi.exe"'
SectionEnd

; Runs after the sections: a start at sign-in that was not chosen is removed.
Section "-Choices"
  ${IfNot} ${SectionIsSelected} ${SecStartAtSignIn}
    DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  ${EndIf}
SectionEnd

Function .onInit
  SetShellVarContext current
  Call ReadSwitches
  Call RefuseDowngrade
  ${If} $Passive == 1
    SetAutoClose true
  ${EndIf}
  ; An earlier installation's choice about starting at sign-in is the default.
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
    ClearErrors
    ReadRegStr $1 HKCU "${RUN_KEY}" "${PRODUCT}"
    ${If} ${Errors}
      !insertmacro UnselectSection ${SecStartAtSignIn}
    ${EndIf}
  ${EndIf}
FunctionEnd

Function StartProgram
  ${If} $Relaunch == 1
  ${AndIf} ${FileExists} "$INSTDIR\zivuzi.exe"
    SetOutPath "$INSTDIR"
    ${If} $ProgramArgs == ""
      Exec '"$INSTDIR\zivuzi.exe"'
    ${Else}
      Exec '"$INSTDIR\zivuzi.exe" $ProgramArgs'
    ${EndIf}
  ${EndIf}
FunctionEnd

Function .onInstSuccess
  Call StartProgram
FunctionEnd

; A failed update leaves the old installation in place (see above); it was running before the
; setup ended it, so it is started again when the setup was asked to start the program.
Function .onInstFailed
  ${If} $Swapping == 1
    !insertmacro FOR_EACH_FILE PutBack
  ${EndIf}
  Call StartProgram
FunctionEnd

; ---------------------------------------------------------------------------------------------
; Uninstallation. The user's data folder (the server's settings and the log) stays unless the
; user asks for it to go.

Section "-un.Program"
  SetShellVarContext current
  Call un.EndRunning
  Delete "$INSTDIR\zivuzi.exe"
  Delete "$INSTDIR\hublet.exe"
  Delete "$INSTDIR\resources\icons\tray-dark.png"
  Delete "$INSTDIR\resources\icons\tray-light.png"
  Delete "$INSTDIR\resources\icons\tray-outlined.png"
  Delete "$INSTDIR\resources\icons\tray-dark-starting.png"
  Delete "$INSTDIR\resources\icons\tray-dark-attention.png"
  Delete "$INSTDIR\resources\icons\tray-dark-update.png"
  Delete "$INSTDIR\resources\icons\tray-light-starting.png"
  Delete "$INSTDIR\resources\icons\tray-light-attention.png"
  Delete "$INSTDIR\resources\icons\tray-light-update.png"
  Delete "$INSTDIR\resources\icons\tray-outlined-starting.png"
  Delete "$INSTDIR\resources\icons\tray-outlined-attention.png"
  Delete "$INSTDIR\resources\icons\tray-outlined-update.png"
  RMDir "$INSTDIR\resources\icons"
  RMDir "$INSTDIR\resources"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegValue HKCU "${STARTUP_APPROVED_KEY}" "${PRODUCT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.Also delete settings and log" SecDeleteData
  RMDir /r "$APPDATA\${IDENTIFIER}"
SectionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd
