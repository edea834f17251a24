// Object studio
