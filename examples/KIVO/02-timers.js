// wait() gives the turn back to the host for at least the given time; TIMERA counts on.
for (let round = 1; round <= 3; round++) {
  wait(500);
  log("round", round, "TIMERA", TIMERA);
}
exit("done counting");
