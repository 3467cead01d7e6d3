@echo off
rem Installs tavo-openapi as the Windows service TAVOOpenAPI (started with Windows) and starts it.
rem Run it as administrator from the folder that holds tavo-openapi.exe. Options given to this
rem script are added to the service's command line, e.g.  install.cmd -listen 0.0.0.0:7781
rem The state file and service.log live in the "data" folder beside the program; only SYSTEM and
rem administrators may read it, since the passwords in it can be unprotected by any program on
rem this computer.
setlocal
set "DIR=%~dp0"
set "EXE=%DIR%tavo-openapi.exe"
if not exist "%EXE%" (
  echo tavo-openapi.exe is not in %DIR%
  exit /b 1
)
if not exist "%DIR%data" mkdir "%DIR%data" || exit /b 1
icacls "%DIR%data" /inheritance:r /grant:r "*S-1-5-18:(OI)(CI)F" "*S-1-5-32-544:(OI)(CI)F" >nul
if errorlevel 1 echo Warning: could not limit access to %DIR%data to SYSTEM and administrators
sc.exe create TAVOOpenAPI binPath= "\"%EXE%\" -service -state \"%DIR%data\state.json\" %*" start= auto DisplayName= "TAVO OpenAPI" || exit /b 1
sc.exe description TAVOOpenAPI "TAVO OpenAPI: local query gateway for the store's POS devices" >nul
rem Restart after a failure, at most twice a day.
sc.exe failure TAVOOpenAPI reset= 86400 actions= restart/10000/restart/60000// >nul
sc.exe start TAVOOpenAPI || exit /b 1
echo TAVOOpenAPI is installed and starting; its log is %DIR%data\service.log
