@echo off
rem Installs tavo-openapi as the Windows service TAVOOpenAPI (started with Windows, restarted after
rem a failure), adds its Windows Firewall rules and starts it. Run it as administrator from the
rem folder that holds tavo-openapi.exe. Options given to this script are added to the service's
rem command line, e.g.  install.cmd -listen 0.0.0.0:7781 -interface "Ethernet 2"
rem The state file and service.log live in the "data" folder beside the program; only SYSTEM and
rem administrators may open it, since the passwords in it can be unprotected by any program on
rem this computer. Ends with 0 when the service is installed and started, else with the status of
rem the step that failed (named in the message).
rem No parenthesised blocks below: a folder such as "Program Files (x86)" would end them early.
setlocal EnableExtensions DisableDelayedExpansion
set "DIR=%~dp0"
set "EXE=%~dp0tavo-openapi.exe"
set "DATA=%~dp0data"
if not exist "%EXE%" goto missing
rem The options go inside the quoted binPath= value: their own quotes are escaped for sc.exe.
set "OPTS=%*"
if defined OPTS set "OPTS=%OPTS:"=\"%"

set "STEP=make the data folder"
if exist "%DATA%\" goto havedata
mkdir "%DATA%"
if errorlevel 1 goto failed
:havedata
set "STEP=limit the data folder to SYSTEM and administrators (icacls)"
icacls "%DATA%" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F >nul
if errorlevel 1 goto failed

set "STEP=create the service (sc create)"
sc.exe create TAVOOpenAPI binPath= "\"%EXE%\" -service -state \"%DATA%\state.json\" %OPTS%" start= auto DisplayName= "TAVO OpenAPI"
if errorlevel 1 goto failed
set "STEP=describe the service (sc description)"
sc.exe description TAVOOpenAPI "TAVO OpenAPI: local query gateway for the store's POS devices" >nul
if errorlevel 1 goto failed
rem Restart after 10 s, then after 60 s, the count reset after a day. The service reports its own
rem failures as stopped with an exit code, which counts as a failure only with the failure flag.
set "STEP=set the recovery actions (sc failure)"
sc.exe failure TAVOOpenAPI reset= 86400 actions= restart/10000/restart/60000// >nul
if errorlevel 1 goto failed
set "STEP=count the service's own failures (sc failureflag)"
sc.exe failureflag TAVOOpenAPI 1 >nul
if errorlevel 1 goto failed

rem The console and OpenAPI (TCP 7781, HTTPS 7782) and multicast discovery (UDP 7506), from the
rem local subnet on private and domain networks, for this program only. Rules of an earlier
rem install go first ("no rule matched" is no failure).
netsh advfirewall firewall delete rule name="TAVO OpenAPI (TCP)" >nul 2>&1
netsh advfirewall firewall delete rule name="TAVO OpenAPI (UDP)" >nul 2>&1
set "STEP=add the firewall rule for TCP 7781 and 7782 (netsh)"
netsh advfirewall firewall add rule name="TAVO OpenAPI (TCP)" dir=in action=allow protocol=TCP localport=7781,7782 remoteip=localsubnet profile=private,domain program="%EXE%" enable=yes >nul
if errorlevel 1 goto failed
set "STEP=add the firewall rule for UDP 7506 (netsh)"
netsh advfirewall firewall add rule name="TAVO OpenAPI (UDP)" dir=in action=allow protocol=UDP localport=7506 remoteip=localsubnet profile=private,domain program="%EXE%" enable=yes >nul
if errorlevel 1 goto failed

set "STEP=start the service (sc start)"
sc.exe start TAVOOpenAPI >nul
if errorlevel 1 goto failed
echo TAVOOpenAPI is installed and starting; its log is %DATA%\service.log
exit /b 0

:missing
echo tavo-openapi.exe is not in %DIR%
exit /b 1

:failed
set "CODE=%ERRORLEVEL%"
echo install.cmd: could not %STEP% (status %CODE%); uninstall.cmd removes what was made
exit /b %CODE%
