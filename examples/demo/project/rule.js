// Demo rule script: evaluated once when the runtime starts. It checks the
// demo's scaling (Temperature 21.5 degrees Celsius shows as TemperatureF)
// and throws, so the runtime prints "Error: ..." if the arithmetic is off.
var celsius = 21.5;
var fahrenheit = celsius * 1.8 + 32;
if (Math.abs(fahrenheit - 70.7) > 1e-9)
    throw new Error("unexpected conversion: " + fahrenheit);
