window.foreignScriptRan = true;
