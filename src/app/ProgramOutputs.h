#pragma once

class Logger;

// The program's outputs of rows, in the order each row reaches them: the
// broker (when [MQTT] names one; it does not depend on the data file being
// writable), the data file, and the status page (as [Web] says, on
// 127.0.0.1:8480 without one). Before the logger's Initialize.
void AddProgramOutputs(Logger& logger);
