@echo off
rem Stops and removes the Windows service TAVOOpenAPI. Run it as administrator. The "data" folder
rem (state file, service.log) is kept: delete it by hand to remove the store's binding for good.
setlocal
sc.exe query TAVOOpenAPI >nul 2>&1 || (
  echo TAVOOpenAPI is not installed
  exit /b 0
)
sc.exe stop TAVOOpenAPI >nul 2>&1
rem Up to 30 seconds for the service to finish its requests and stop.
for /l %%i in (1,1,30) do (
  sc.exe query TAVOOpenAPI | find "STOPPED" >nul && goto stopped
  timeout /t 1 /nobreak >nul
)
echo TAVOOpenAPI did not stop in time; removing it anyway
:stopped
sc.exe delete TAVOOpenAPI || exit /b 1
echo TAVOOpenAPI is removed
