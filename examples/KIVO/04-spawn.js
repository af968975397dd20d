// KIVO.runScript starts another script at the next frame; the second argument becomes its
// globals. Texts added with FxtStore replace the host's own texts while this script runs.
log("KIVO", String(KIVO.version), "on", HOST);
FxtStore.insert("GREET", "Hello from a script");
KIVO.runScript("./lib/greeter.js", { who: "player", times: 2 });
showTextBox("A text box: this host prints it");
