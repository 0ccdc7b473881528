cached();
