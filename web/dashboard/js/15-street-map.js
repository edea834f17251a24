// Street-map tiles and map gestures
