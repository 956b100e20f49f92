// Demo rule script: evaluated once when the runtime starts and then runs
// for as long as the runtime does. It counts the memory variable Counter up
// once a second (so CounterOdd toggles), logs a line every ten counts and
// at every whole minute (a cron schedule).
var celsius = getVariableValue("Temperature");
console.log("rule.js started; Temperature", celsius, "degrees Celsius shows as",
            getVariableValue("TemperatureF"), "Fahrenheit");

var everyMinute = new Cron();
everyMinute.make_cron("0 * * * * *");
var nextMinute = everyMinute.cron_next(Date.now());

for (;;) {
    var count = getVariableValue("Counter");
    if (typeof count !== "number")
        count = 0;
    writeVariableValue("Counter", count + 1);
    if ((count + 1) % 10 === 0)
        console.log("Counter", count + 1, getVariableValueEx("PumpCounter"));

    if (Date.now() >= nextMinute) {
        console.log("minute", new Date(nextMinute).toISOString(), "Counter", getVariableValue("Counter"));
        nextMinute = everyMinute.cron_next(Date.now());
    }
    sleep(1000);
}
