module migstub

go 1.19
