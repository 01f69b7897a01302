// placeholder until the screen lands
