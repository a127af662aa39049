module goxml

go 1.19
