@echo off
rem Stops and removes the Windows service TAVOOpenAPI and its Windows Firewall rules. Run it as
rem administrator. The "data" folder (state file, service.log) is kept: delete it by hand to remove
rem the store's binding for good. Ends with 0 when the service is gone (or was never installed),
rem else with the status of the sc call that failed.
rem No parenthesised blocks below: a folder such as "Program Files (x86)" would end them early.
setlocal EnableExtensions DisableDelayedExpansion
netsh advfirewall firewall delete rule name="TAVO OpenAPI (TCP)" >nul 2>&1
netsh advfirewall firewall delete rule name="TAVO OpenAPI (UDP)" >nul 2>&1
rem Any status but 0 (on Windows 1060) means there is no such service to remove.
sc.exe query TAVOOpenAPI >nul 2>&1
if errorlevel 1 goto not_installed

sc.exe stop TAVOOpenAPI >nul 2>&1
rem 1062: it was not running; anything else is told, and the wait below decides.
if errorlevel 1063 echo sc stop TAVOOpenAPI: status %ERRORLEVEL%
if not errorlevel 1062 if errorlevel 1 echo sc stop TAVOOpenAPI: status %ERRORLEVEL%
rem Up to 30 seconds for the service to finish its requests and stop.
set /a TRIES=0
:wait
sc.exe query TAVOOpenAPI | find "STOPPED" >nul
if not errorlevel 1 goto stopped
set /a TRIES+=1
if %TRIES% geq 30 goto timed_out
rem One second (timeout.exe refuses to wait when its input is not a console).
ping -n 2 127.0.0.1 >nul 2>&1
goto wait
:timed_out
echo TAVOOpenAPI did not stop in time; removing it anyway
:stopped
sc.exe delete TAVOOpenAPI >nul
if errorlevel 1 goto delete_failed
echo TAVOOpenAPI is removed
exit /b 0

:not_installed
echo TAVOOpenAPI is not installed (sc query status %ERRORLEVEL%)
exit /b 0

:delete_failed
set "CODE=%ERRORLEVEL%"
echo uninstall.cmd: sc delete TAVOOpenAPI failed (status %CODE%)
exit /b %CODE%
