// Desktop input status, input requests, touchpad move queue
