; The Windows setup program: puts Sonvale.vst3 into the common VST3 folder of 64-bit Windows, where
; every VST3 host looks, and registers an uninstaller in Add/Remove Programs. Built by
; scripts/package-windows.sh:
;   makensis -DVERSION=1.0.0 -DBUNDLE=path/to/Sonvale.vst3 -DOUTFILE=Setup.exe -DWEBSITE=https://... Sonvale.nsi
; The setup program itself is a 32-bit program, so that on 32-bit Windows it still starts and can say
; why it stops; everything it touches is therefore named through the 64-bit folders and registry view.

Unicode true
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma
AllowSkipFiles off

!include MUI2.nsh
!include LogicLib.nsh
!include x64.nsh
!include FileFunc.nsh

!define PRODUCT "Sonvale"
!define PUBLISHER "Sonvale"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define VST3_FOLDER "$COMMONFILES64\VST3"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
BrandingText "${PRODUCT} ${VERSION}"
; Where the uninstaller lives; the plug-in itself goes into the common VST3 folder.
InstallDir "$PROGRAMFILES64\${PRODUCT}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TEXT "Setup will install the ${PRODUCT} ${VERSION} VST3 plug-in into the common VST3 folder:$\r$\n$\r$\n${VST3_FOLDER}$\r$\n$\r$\nAn installed version is replaced. Close your DAW before you continue."
!define MUI_FINISHPAGE_TEXT "${PRODUCT} ${VERSION} is installed.$\r$\n$\r$\nLet your DAW rescan its VST3 plug-ins. The first time the plug-in opens its network port, Windows may ask whether it may talk on the local network: allow private networks, or the phone cannot reach it."
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

Function .onInit
    ${IfNot} ${RunningX64}
        MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} needs 64-bit Windows.$\r$\n$\r$\nThis computer runs a 32-bit Windows, which cannot load the plug-in. Nothing was installed." /SD IDOK
        Abort
    ${EndIf}
    SetRegView 64
FunctionEnd

Section "${PRODUCT}"
    SectionIn RO

    ; An older install is replaced as a whole, so that no file of it outlives the upgrade.
    RMDir /r "${VST3_FOLDER}\${PRODUCT}.vst3"
    ; The bundle's contents, not its name: given a folder's name, File /r would search for that
    ; name through every folder beside it (and a Wine prefix there links to the whole disk).
    SetOutPath "${VST3_FOLDER}\${PRODUCT}.vst3"
    File /r "${BUNDLE}/*"

    SetOutPath "$INSTDIR"
    WriteUninstaller "$INSTDIR\Uninstall.exe"

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "URLInfoAbout" "${WEBSITE}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "${VST3_FOLDER}\${PRODUCT}.vst3"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "${VST3_FOLDER}\${PRODUCT}.vst3" "/S=0K" $0 $1 $2
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function un.onInit
    SetRegView 64
FunctionEnd

Section "Uninstall"
    RMDir /r "${VST3_FOLDER}\${PRODUCT}.vst3"
    ; Other plug-ins share the VST3 folder: it goes only when nothing else is left in it.
    RMDir "${VST3_FOLDER}"

    Delete "$INSTDIR\Uninstall.exe"
    RMDir "$INSTDIR"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
