// placeholder until the calibration lands
