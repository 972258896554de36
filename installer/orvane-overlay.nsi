; Per-user setup of the Orvane overlay (NSIS 3.08 or newer). Built by the Windows build:
;   makensis -DVERSION=0.1.4 -DTARGET=amd64-unicode -DEXE=... -DLOADER=... -DICON=... -DOUTFILE=...
;            [-DSIGNING_INCLUDE=...] orvane-overlay.nsi
; Installs into the user's local programs folder without administrator
; rights, adds a Start-menu entry and an uninstaller, and checks for the
; WebView2 runtime, offering Microsoft's bootstrapper when it is missing or
; too old. Neither the setup nor the uninstaller goes on while the overlay
; runs. Silent (/S) for managed machines: no questions, the player's profile
; is kept.
;
; Exit codes, as NSIS documents them: 0 done, 1 cancelled by the player,
; 2 stopped by the setup itself (here: the overlay was running during a
; silent run). What stopped it is also written to the standard error output,
; for whoever ran a silent setup. The uninstaller copies itself away and
; returns at once unless started with _?=<folder>; only then does its exit
; code tell how it ended.

!ifndef TARGET
  !define TARGET amd64-unicode
!endif
Target ${TARGET}
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WordFunc.nsh"
!include "x64.nsh"

!define PRODUCT "orvane-overlay"
!define PUBLISHER "Tarnwick"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\com.tarnwick.orvane-overlay"
; The overlay's window class: while a window of it exists, the overlay runs.
!define WINDOW_CLASS "OrvaneOverlayWindow"
; The player's profile: settings and the signed-in session (its token).
!define PROFILE_DIR "$LOCALAPPDATA\com.tarnwick.orvane-overlay"
; The WebView2 runtime's product code, under which it records its version,
; and the oldest runtime the overlay works with.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_MINIMUM "110.0.0.0"
!define WEBVIEW2_BOOTSTRAPPER "https://go.microsoft.com/fwlink/p/?LinkId=2124703"

!ifdef SIGNING_INCLUDE
  ; Signs the uninstaller before it goes into the setup, and the setup.
  !include "${SIGNING_INCLUDE}"
!endif

Name "Orvane overlay"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
SetCompressor /SOLID lzma

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "FileVersion" "${VERSION}.0"
VIAddVersionKey "ProductVersion" "${VERSION}.0"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Writes a line to the setup's log and to its standard error output (a
; program of the graphical subsystem has one only when its starter gave it).
!macro DEFINE_SAY prefix
  Function ${prefix}Say
    Exch $R9
    Push $R8
    DetailPrint $R9
    System::Call 'kernel32::GetStdHandle(i -12) p.R8'
    ${If} $R8 P<> 0
    ${AndIf} $R8 P<> -1
      FileWrite $R8 "$R9$\r$\n"
    ${EndIf}
    Pop $R8
    Pop $R9
  FunctionEnd
!macroend
!insertmacro DEFINE_SAY ""
!insertmacro DEFINE_SAY "un."

; Waits until the overlay is closed: asks the player to close it (retry or
; cancel); a silent run cannot ask and stops. `action` names what waits.
!macro DEFINE_WAIT_FOR_OVERLAY prefix
  Function ${prefix}WaitForOverlay
    Exch $R9
    Push $R8
    ${Do}
      FindWindow $R8 "${WINDOW_CLASS}"
      ${If} $R8 == 0
        ${Break}
      ${EndIf}
      ${If} ${Silent}
        Push "The Orvane overlay is running: close it before the ${PRODUCT} $R9 (nothing was changed)."
        Call ${prefix}Say
        SetErrorLevel 2
        Quit
      ${EndIf}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "The Orvane overlay is running.$\r$\n$\r$\nClose it (its exit button, or Alt+F4 while it has the focus), then choose Retry to go on with the $R9." IDRETRY again
        Push "The Orvane overlay is running: the ${PRODUCT} $R9 was cancelled (nothing was changed)."
        Call ${prefix}Say
        SetErrorLevel 1
        Quit
      again:
    ${Loop}
    Pop $R8
    Pop $R9
  FunctionEnd
!macroend
!insertmacro DEFINE_WAIT_FOR_OVERLAY ""
!insertmacro DEFINE_WAIT_FOR_OVERLAY "un."

Function .onInit
  SetShellVarContext current
  !if "${TARGET}" != "amd64-unicode"
    ; A 32-bit setup (from an NSIS without 64-bit stubs) still installs the 64-bit overlay.
    ${IfNot} ${RunningX64}
      MessageBox MB_OK|MB_ICONSTOP "The Orvane overlay needs a 64-bit Windows." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  !endif
  Push "setup"
  Call WaitForOverlay
FunctionEnd

Function un.onInit
  SetShellVarContext current
  Push "uninstall"
  Call un.WaitForOverlay
FunctionEnd

; Sets $0 to the installed WebView2 runtime's version, or "" when there is none.
Function FindWebView2
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKLM "SOFTWARE\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == "0.0.0.0"
    StrCpy $0 ""
  ${EndIf}
FunctionEnd

Section "Orvane overlay" SecMain
  ; An upgrade writes over the older version's files; the player's profile
  ; (another folder) is not touched.
  SetOutPath "$INSTDIR"
  File "/oname=${PRODUCT}.exe" "${EXE}"
  File "/oname=WebView2Loader.dll" "${LOADER}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\Orvane overlay.lnk" "$INSTDIR\${PRODUCT}.exe" "" "$INSTDIR\${PRODUCT}.exe" 0

  ; The entry under "Apps" (and "Programs and Features").
  ${GetSize} "$INSTDIR" "/S=0K" $1 $2 $3
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Orvane overlay"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${PRODUCT}.exe",0'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $1
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1

  Call FindWebView2
  ${If} $0 == ""
    Push "The Microsoft Edge WebView2 Runtime is not installed; the overlay needs version 110 or newer."
    Call Say
    StrCpy $1 "The overlay needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer."
  ${Else}
    ${VersionCompare} $0 "${WEBVIEW2_MINIMUM}" $2
    ${If} $2 == 2
      Push "The Microsoft Edge WebView2 Runtime $0 is older than version 110, which the overlay needs."
      Call Say
      StrCpy $1 "The overlay needs version 110 or newer of the Microsoft Edge WebView2 Runtime; this computer has $0."
    ${Else}
      Push "WebView2 Runtime $0 found."
      Call Say
      StrCpy $1 ""
    ${EndIf}
  ${EndIf}
  ; A silent install leaves the runtime to whoever runs it; the overlay
  ; itself says what is missing when it starts.
  ${If} $1 != ""
  ${AndIfNot} ${Silent}
    MessageBox MB_YESNO|MB_ICONINFORMATION "$1$\r$\n$\r$\nOpen Microsoft's download of the WebView2 Runtime installer now?" IDNO done
      ExecShell "open" "${WEBVIEW2_BOOTSTRAPPER}"
    done:
  ${EndIf}
SectionEnd

Section "Uninstall"
  SetAutoClose true
  Delete "$INSTDIR\${PRODUCT}.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$SMPROGRAMS\Orvane overlay.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  ; The profile holds the player's settings and signed-in session. A silent
  ; uninstall keeps it for a later install; a player is asked. Whatever is
  ; wrong with the folder, the uninstall still ends.
  ${IfNot} ${Silent}
  ${AndIf} ${FileExists} "${PROFILE_DIR}"
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Also remove your overlay settings and sign-in from this computer?$\r$\n$\r$\nChoose No to keep them for a later install." IDNO keep
      ClearErrors
      ${If} ${FileExists} "${PROFILE_DIR}\*.*"
        RMDir /r "${PROFILE_DIR}"
      ${Else}
        Delete "${PROFILE_DIR}"
      ${EndIf}
      ${If} ${Errors}
      ${OrIf} ${FileExists} "${PROFILE_DIR}"
        Push "Some of the settings in ${PROFILE_DIR} could not be removed."
        Call un.Say
      ${EndIf}
    keep:
  ${EndIf}
SectionEnd
