; Per-user setup of the Orvane overlay (NSIS 3). Built by the Windows build:
;   makensis -DVERSION=0.1.4 -DEXE=... -DLOADER=... -DICON=... -DOUTFILE=... orvane-overlay.nsi
; Installs into the user's local programs folder without administrator
; rights, adds a Start-menu entry and an uninstaller, and checks for the
; WebView2 runtime, offering Microsoft's bootstrapper when it is missing.

; The overlay is a 64-bit program; so is its setup (and Wine runs it without 32-bit support).
Target amd64-unicode
!include "LogicLib.nsh"

!define PRODUCT "orvane-overlay"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\com.tarnwick.orvane-overlay"
; The WebView2 runtime's product code, under which it records its version.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_BOOTSTRAPPER "https://go.microsoft.com/fwlink/p/?LinkId=2124703"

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
VIAddVersionKey "LegalCopyright" "Tarnwick"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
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
  SetOutPath "$INSTDIR"
  File "/oname=${PRODUCT}.exe" "${EXE}"
  File "/oname=WebView2Loader.dll" "${LOADER}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\Orvane overlay.lnk" "$INSTDIR\${PRODUCT}.exe" "" "$INSTDIR\${PRODUCT}.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Orvane overlay"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PRODUCT}.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1

  Call FindWebView2
  ${If} $0 == ""
    DetailPrint "The Microsoft Edge WebView2 Runtime is not installed."
    ; A silent install leaves the choice to whoever runs it; the overlay
    ; itself says what is missing when it starts.
    ${IfNot} ${Silent}
      MessageBox MB_YESNO|MB_ICONINFORMATION "The overlay needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.$\r$\n$\r$\nOpen Microsoft's download of the WebView2 Runtime installer now?" IDNO done
        ExecShell "open" "${WEBVIEW2_BOOTSTRAPPER}"
      done:
    ${EndIf}
  ${Else}
    DetailPrint "WebView2 Runtime $0 found."
  ${EndIf}
SectionEnd

Section "Uninstall"
  Delete "$INSTDIR\${PRODUCT}.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$SMPROGRAMS\Orvane overlay.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ; The player's profile (settings, signed-in state) under
  ; $LOCALAPPDATA\com.tarnwick.orvane-overlay is kept for a later install.
SectionEnd
