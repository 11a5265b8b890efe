; The Windows installer. scripts/windows runs makensis with
;   /DVERSION=1.0.0 /DSTAGE=<folder of the files to install> /DOUTFILE=<installer>
; The staged folder holds mirelund.exe (the command line), mirelundw.exe
; (the wizard, a GUI program), mirelund-mock-ollama.exe, the DLLs beside
; them, platforms\qwindows.dll, mirelund.ico, README.md and
; examples\encuesta.xlsx.
;
; For all users (into Program Files, with administrator rights) or for the
; current user alone (into %LOCALAPPDATA%\Programs, without them): chosen on
; a page when the user is an administrator, and by /AllUsers or
; /CurrentUser on the command line. Silent: /S. Exit codes: 0 done, 1
; cancelled, 2 refused (an older Windows, a quoted /D=, Mirelund running).

Target amd64-unicode

; Signed when scripts/windows is given a certificate (--sign): the
; installer, and the uninstaller it writes, after makensis has made them.
!ifdef SIGN
  !finalize '"${SIGN}" "%1"'
  !uninstfinalize '"${SIGN}" "%1"'
!endif
SetCompressor /SOLID lzma

!define NAME "Mirelund"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Mirelund"

; MultiUser.nsh: the all-users or current-user choice, its page, its flags.
!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_USE_PROGRAMFILES64
!define MULTIUSER_INSTALLMODE_INSTDIR "${NAME}"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_VALUENAME "InstallLocation"
; The uninstaller takes the mode the installation was made in.
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_VALUENAME "InstallLocation"
!define MULTIUSER_INSTALLMODE_FUNCTION OnInstallModeChosen
!define MULTIUSER_INSTALLMODE_UNFUNCTION un.OnInstallModeChosen
; /AllUsers without an administrator's rights: refused, status 2.
!define MULTIUSER_INIT_FUNCTIONQUIT OnRefused
!define MULTIUSER_INIT_un.FUNCTIONQUIT un.OnRefused

!include "MultiUser.nsh"
!include "MUI2.nsh"
!include "x64.nsh"
!include "WinVer.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

Name "${NAME} ${VERSION}"
OutFile "${OUTFILE}"
BrandingText "${NAME} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${NAME}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${NAME} installer"
VIAddVersionKey "LegalCopyright" "Mirelund developers"

!define MUI_ICON "${STAGE}\mirelund.ico"
!define MUI_UNICON "${STAGE}\mirelund.ico"
!define MUI_ABORTWARNING
; The wizard, unticked, started as the user who is logged on: through
; Explorer, which runs it with the user's own rights even when the
; installer runs with an administrator's.
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_NOTCHECKED
!define MUI_FINISHPAGE_RUN_TEXT "$(StartWizard)"
!define MUI_FINISHPAGE_RUN_FUNCTION StartWizardAsUser
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\README.md"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED

!insertmacro MUI_PAGE_WELCOME
!insertmacro MULTIUSER_PAGE_INSTALLMODE
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Spanish"

LangString StartWizard ${LANG_ENGLISH} "Open the Mirelund wizard"
LangString StartWizard ${LANG_SPANISH} "Abrir el asistente de Mirelund"
LangString Needs64Bit ${LANG_ENGLISH} "${NAME} needs a 64-bit Windows."
LangString Needs64Bit ${LANG_SPANISH} "${NAME} necesita un Windows de 64 bits."
LangString NeedsWindows10 ${LANG_ENGLISH} "${NAME} needs Windows 10 version 1903 (May 2019 Update) or later, or Windows 11: older versions cannot open files with accented names (such as José or encuesta_niños.xlsx). This Windows is build $0."
LangString NeedsWindows10 ${LANG_SPANISH} "${NAME} necesita Windows 10 versión 1903 (actualización de mayo de 2019) o posterior, o Windows 11: las versiones anteriores no abren archivos con nombres acentuados (como José o encuesta_niños.xlsx). Este Windows es la compilación $0."
LangString QuotedFolder ${LANG_ENGLISH} "Give the folder as /D=C:\Folder, last and without quotes, even when it has spaces (/D=C:\Program Files\Mirelund)."
LangString QuotedFolder ${LANG_SPANISH} "Indique la carpeta como /D=C:\Carpeta, al final y sin comillas, aunque tenga espacios (/D=C:\Program Files\Mirelund)."
LangString StillRunning ${LANG_ENGLISH} "Mirelund or its stand-in server (mirelund-mock-ollama) is running from $INSTDIR. Close it (and the Command Prompt it runs in), then uninstall again."
LangString StillRunning ${LANG_SPANISH} "Mirelund o su servidor de prueba (mirelund-mock-ollama) se está ejecutando desde $INSTDIR. Ciérrelo (y el símbolo del sistema en que se ejecuta) y vuelva a desinstalar."

; Windows 10 1903 is build 18362: from it on, a program's manifest can make
; UTF-8 its code page, which the libraries' file names need.
!define MIN_BUILD 18362

; The folder given by /D=, if any.
Var GivenFolder

Function .onInit
  SetRegView 64
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "$(Needs64Bit)" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  ${IfNot} ${AtLeastBuild} ${MIN_BUILD}
    ${WinVerGetBuild} $0
    MessageBox MB_ICONSTOP "$(NeedsWindows10)" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  ; NSIS takes /D= only unquoted and last; quoted, it would install silently
  ; into the default folder: refused instead. (NSIS has cut /D= off the
  ; parameters it gives; Windows' own copy of the command line is whole.)
  System::Call 'kernel32::GetCommandLineW() w .r0'
  ${StrStr} $1 $0 ' /D="'
  ${StrStr} $2 $0 '"/D='
  ${If} "$1$2" != ""
    MessageBox MB_ICONSTOP "$(QuotedFolder)" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  ; The folder given by /D=, which the install mode's default would replace.
  StrCpy $GivenFolder $INSTDIR
  !insertmacro MULTIUSER_INIT
FunctionEnd

Function OnRefused
  SetErrorLevel 2
  Quit
FunctionEnd

Function un.OnRefused
  SetErrorLevel 2
  Quit
FunctionEnd

Function OnInstallModeChosen
  SetRegView 64
  ${If} $GivenFolder != ""
    StrCpy $INSTDIR $GivenFolder
  ${EndIf}
FunctionEnd

Function un.OnInstallModeChosen
  SetRegView 64
FunctionEnd

Function StartWizardAsUser
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\mirelundw.exe"'
FunctionEnd

Section "Mirelund" main
  SectionIn RO
  SetOutPath "$INSTDIR"
  File /r "${STAGE}\*.*"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  ; The wizard in the Start menu: all users' or the current user's, as the
  ; install mode set the shell's context.
  CreateShortcut "$SMPROGRAMS\${NAME}.lnk" "$INSTDIR\mirelundw.exe" "" "$INSTDIR\mirelund.ico" 0

  ; SHCTX: HKLM for all users, HKCU for the current user.
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "Mirelund developers"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\mirelund.ico"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallMode" "$MultiUser.InstallMode"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe" /$MultiUser.InstallMode'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S /$MultiUser.InstallMode'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  ; In KB, as Settings > Apps shows it.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

; Sets $R0 to 1 when one of the programs runs from $INSTDIR, for any user
; (the processes' image paths, as Windows gives them: a running program's
; files cannot be removed, and the uninstaller would leave them behind).
Function un.ProgramsRunning
  StrCpy $R0 0
  System::Alloc 16384
  Pop $1
  System::Call 'kernel32::K32EnumProcesses(p r1, i 16384, *i .r2) i .r3'
  ${If} $3 != 0
    IntOp $2 $2 / 4
    ${For} $4 0 $2
      ${IfThen} $4 == $2 ${|} ${Break} ${|}
      IntOp $5 $4 * 4
      IntPtrOp $5 $1 + $5
      System::Call '*$5(i .r6)'
      ; PROCESS_QUERY_LIMITED_INFORMATION
      System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r6) p .r7'
      ${If} $7 P<> 0
        StrCpy $9 1024
        System::Call 'kernel32::QueryFullProcessImageNameW(p r7, i 0, w .r8, *i r9) i .r3'
        System::Call 'kernel32::CloseHandle(p r7)'
        ${If} $3 != 0
          ${If} $8 == "$INSTDIR\mirelund.exe"
          ${OrIf} $8 == "$INSTDIR\mirelundw.exe"
          ${OrIf} $8 == "$INSTDIR\mirelund-mock-ollama.exe"
            StrCpy $R0 1
          ${EndIf}
        ${EndIf}
      ${EndIf}
    ${Next}
  ${EndIf}
  System::Free $1
FunctionEnd

Function un.onInit
  SetRegView 64
  !insertmacro MULTIUSER_UNINIT
  Call un.ProgramsRunning
  ${If} $R0 == 1
    MessageBox MB_ICONSTOP "$(StillRunning)" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
FunctionEnd

; Removes what the installer put there, and nothing else: reports the user
; saved elsewhere, and files the user added to the folder, stay.
Section "Uninstall"
  Delete "$SMPROGRAMS\${NAME}.lnk"
  !include "${STAGE}\..\uninstall-files.nsh"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR\platforms"
  RMDir "$INSTDIR\examples"
  RMDir "$INSTDIR"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
SectionEnd
